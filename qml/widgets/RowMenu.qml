import QtQuick
import QtQuick.Controls
import Zorbel

// The menu of a list row, built once per opening from its entries: {id, icon, label, color} for an
// entry (the id becomes its objectName) or {divider: true}. When it closes it reports the chosen id
// (chosen) or nothing (dismissed), then lets itself go.
ZorbelMenu {
    id: menu

    property var entries: []
    property string choice: ""

    signal chosen(string id)
    signal dismissed()

    // The ids in order, "divider" for each divider.
    function ids() {
        const list = []
        for (let i = 0; i < count; ++i) list.push(itemAt(i).objectName)
        return list
    }

    Component {
        id: entryComponent
        MenuEntry {
            property string entryId
            objectName: entryId
            onTriggered: menu.choice = entryId
        }
    }
    Component {
        id: dividerComponent
        MenuDivider { objectName: "divider" }
    }

    // The menu owns its entries: an entry without an owner is the script engine's to collect, and
    // a collection while the menu is open would take its entries away under the user's pointer.
    Component.onCompleted: {
        for (const e of entries) {
            if (e.divider) {
                addItem(dividerComponent.createObject(menu))
                continue
            }
            addItem(entryComponent.createObject(menu, { entryId: e.id, iconName: e.icon, text: e.label,
                                                        entryColor: e.color }))
        }
    }

    onClosed: {
        const id = choice
        choice = ""
        Qt.callLater(menu.destroy)
        if (id !== "") chosen(id)
        else dismissed()
    }
}
