pragma Singleton
import QtQuick
import Zorbel

// The state tables of the download and torrent rows: conditions, badge, border, status label and
// the menu entries of each state. Rows and sheets call these from their bindings, so a change of
// language, theme or task shows at once.
QtObject {
    // ---- downloads (t: a row of Provider.tasks) ----

    // Under way: downloading, merging or paused by status, whatever the pause flag (what
    // QueueManager::isRunning tells in C++).
    // The label of a category folder (its name on disk, "Documents", stays English).
    function categoryLabel(folder) {
        switch (folder) {
        case "Videos": return S.categoryVideos
        case "Audio": return S.categoryAudio
        case "Documents": return S.categoryDocuments
        case "Apps": return S.categoryApps
        case "Other": return S.categoryOther
        default: return folder
        }
    }
    function isUnderway(t) { return t.status === "downloading" || t.status === "merging" || t.status === "paused" }
    // Transferring: under way and not paused (what QueueManager::isActive tells in C++, and what
    // the active count counts).
    function isTransferring(t) { return isUnderway(t) && !t.isPaused }
    function isHeld(t) { return t.isPaused || t.status === "paused" }
    function isFinished(t) { return t.status === "completed" || t.status === "error" || t.status === "cancelled" }
    function hasFile(t) { return t.status === "completed" && typeof t.filePath === "string" }

    // {tint, icon, text}; the pause flag wins over the status.
    function taskBadge(status, isPaused) {
        if (isPaused) return { tint: AppTheme.warning, icon: "pause", text: S.paused }
        switch (status) {
        case "queued": return { tint: AppTheme.accent, icon: "hourglass_empty", text: S.queued }
        case "scheduled": return { tint: AppTheme.accent, icon: "schedule", text: S.scheduled }
        case "downloading": return { tint: AppTheme.primary, icon: "download", text: S.downloading }
        case "merging": return { tint: AppTheme.warning, icon: "merge_type", text: S.merging }
        case "paused": return { tint: AppTheme.warning, icon: "pause", text: S.paused }
        case "completed": return { tint: AppTheme.success, icon: "check_circle", text: S.completed }
        case "error": return { tint: AppTheme.error, icon: "error", text: S.error }
        default: return { tint: AppTheme.textHint, icon: "cancel", text: S.cancelled }
        }
    }

    // By the status alone: the pause flag does not change it.
    function taskBorder(status) {
        switch (status) {
        case "queued": case "scheduled": return AppTheme.accent
        case "downloading": case "merging": return AppTheme.primary
        case "paused": return AppTheme.warning
        case "completed": return AppTheme.success
        case "error": return AppTheme.error
        default: return AppTheme.border
        }
    }

    function taskStatusLabel(status, isPaused) { return taskBadge(status, isPaused).text }

    function _entry(id, icon, label, color) { return { id: id, icon: icon, label: label, color: color } }

    function taskMenu(t) {
        const e = []
        const divider = { divider: true }
        if (hasFile(t)) {
            e.push(_entry("open_file", "play_circle_outline", S.openFile, AppTheme.primary))
            e.push(_entry("open_with", "apps", S.openWith, AppTheme.primary))
            e.push(_entry("open_location", "folder_open", S.openFolder, AppTheme.accent))
            e.push(_entry("rename", "drive_file_rename_outline", S.renameFile, AppTheme.textSecondary))
            e.push(divider)
        }
        e.push(_entry("copy_url", "link", S.copyUrl, AppTheme.textSecondary))
        if (isTransferring(t)) e.push(divider, _entry("pause", "pause_circle_outline", S.pause, AppTheme.warning))
        if (isHeld(t)) e.push(divider, _entry("resume", "play_circle_outline", S.resume, AppTheme.success))
        if (t.status === "error" || t.status === "cancelled")
            e.push(divider, _entry("retry", "refresh", S.retry, AppTheme.success))
        if (t.status === "queued") {
            e.push(divider, _entry("priority_up", "arrow_upward", S.higher, AppTheme.primary))
            e.push(_entry("priority_down", "arrow_downward", S.lower, AppTheme.textSecondary))
        }
        if (isUnderway(t) || t.isPaused) e.push(divider, _entry("cancel", "stop_circle", S.cancel, AppTheme.error))
        if (isFinished(t)) {
            e.push(divider, _entry("remove", "playlist_remove", S.removeFromList, AppTheme.textSecondary))
            if (hasFile(t)) e.push(_entry("delete_file", "delete", S.deleteWithFile, AppTheme.error))
        }
        e.push(divider, _entry("properties", "info_outline", S.properties, AppTheme.textSecondary))
        return e
    }

    // ---- torrents (t: a row of Provider.torrents) ----

    function torrentBadge(status) {
        switch (status) {
        case "parsing": return { tint: AppTheme.textHint, icon: "settings", text: S.queued }
        case "fetching": return { tint: AppTheme.accent, icon: "cloud_sync", text: S.fetching }
        case "queued": return { tint: AppTheme.accent, icon: "hourglass_empty", text: S.queued }
        case "downloading": return { tint: AppTheme.primary, icon: "download", text: S.downloading }
        case "seeding": return { tint: AppTheme.success, icon: "upload", text: S.seeding }
        case "paused": return { tint: AppTheme.warning, icon: "pause", text: S.paused }
        case "completed": return { tint: AppTheme.success, icon: "check_circle", text: S.completed }
        default: return { tint: AppTheme.error, icon: "error", text: S.error }
        }
    }

    function torrentBorder(status) {
        switch (status) {
        case "fetching": return AppTheme.accent
        case "downloading": return AppTheme.primary
        case "paused": return AppTheme.warning
        case "completed": return AppTheme.success
        case "error": return AppTheme.error
        default: return AppTheme.border
        }
    }

    function torrentStatusLabel(status) { return torrentBadge(status).text }

    // Pause for a running torrent (a magnet link looking for its metadata too), resume (also
    // serving Retry) for a stopped one, none otherwise.
    function torrentAction(status) {
        if (status === "downloading" || status === "seeding" || status === "fetching") return "pause"
        if (status === "paused" || status === "queued" || status === "error") return "resume"
        return ""
    }

    // hasMainFile: the provider knows the torrent's one file.
    function torrentMenu(t, hasMainFile) {
        const e = []
        const openable = t.status === "completed" && hasMainFile
        if (openable) {
            e.push(_entry("open_file", "play_circle_outline", S.openFile, AppTheme.primary))
            e.push(_entry("open_with", "apps", S.openWith, AppTheme.primary))
        }
        if (t.progress > 0 || t.status === "completed")
            e.push(_entry("open_location", "folder_open", S.openFolder, AppTheme.accent))
        const action = torrentAction(t.status)
        if (action === "pause") e.push(_entry("pause", "pause_circle_outline", S.pause, AppTheme.warning))
        if (action === "resume")
            e.push(_entry("resume", "play_circle_outline", t.status === "error" ? S.retry : S.resume, AppTheme.success))
        if (typeof t.magnetUri === "string") e.push(_entry("copy_magnet", "link", S.copyUrl, AppTheme.textSecondary))
        if (e.length > 0) e.push({ divider: true })
        e.push(_entry("remove", "playlist_remove", S.removeFromList, AppTheme.textSecondary))
        e.push(_entry("delete_file", "delete", S.deleteWithFile, AppTheme.error))
        e.push({ divider: true })
        e.push(_entry("properties", "info_outline", S.properties, AppTheme.textSecondary))
        return e
    }
}
