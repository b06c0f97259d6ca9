// Every program that links the test support library runs in a home of its own: before main() a
// fresh folder is made under the temporary folder, and HOME, TMPDIR and the XDG folders of the
// process point into it, so that nothing a test, the code under test, Qt (QStandardPaths' test
// mode writes ~/.qttest), QtWebEngine or a started peer writes lands in the user's home or in
// /tmp. The folder goes when the program ends. Processes the test starts inherit it, and a test
// that sets a variable of its own for a child still can. A test program started by another one
// (the display tests run their cases as children) stays in the home it inherits: homes nested in
// homes would push the paths of the sockets made there past the 107 bytes a socket path may have.

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <sys/stat.h>

namespace {

class TestHome {
public:
    TestHome() {
        if (qEnvironmentVariableIsSet("ZORBEL_TEST_HOME")) return;
        const char *tmp = std::getenv("TMPDIR");
        QByteArray pattern = QByteArray(tmp && *tmp ? tmp : "/tmp") + "/zorbel-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) return; // the tests run in the real home then, as before
        // Open to others, as /tmp is: a test that acts as another user reaches its own folders.
        ::chmod(pattern.constData(), 0755);
        _root = QFile::decodeName(pattern);
        const QDir root(_root);
        const auto use = [&root](const char *variable, const QString &sub) {
            root.mkpath(sub);
            qputenv(variable, QFile::encodeName(root.filePath(sub)));
        };
        use("HOME", QStringLiteral("home"));
        use("TMPDIR", QStringLiteral("tmp"));
        use("XDG_CONFIG_HOME", QStringLiteral("home/.config"));
        use("XDG_DATA_HOME", QStringLiteral("home/.local/share"));
        use("XDG_STATE_HOME", QStringLiteral("home/.local/state"));
        use("XDG_CACHE_HOME", QStringLiteral("home/.cache"));
        use("XDG_RUNTIME_DIR", QStringLiteral("run"));
        ::chmod(QFile::encodeName(root.filePath(QStringLiteral("run"))).constData(), 0700);
        qputenv("ZORBEL_TEST_HOME", pattern);
    }
    ~TestHome() {
        if (!_root.isEmpty()) QDir(_root).removeRecursively();
    }
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

private:
    QString _root;
};

const TestHome home;

} // namespace
