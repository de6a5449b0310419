// The installed program: what `cmake --install` puts into the program folder, the desktop entry for the
// folder given at install time, and nothing loaded from a folder that receives deliveries.
#include "StationFixture.h"
#include "InstalledFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTcpServer>
#include <algorithm>
#include <elf.h>
#include <gtest/gtest.h>
#include <set>

namespace {
// Runs `cmake --install` on the build tree with `prefix` as target and `home` as HOME, and returns
// what it printed. Failures are recorded with EXPECT, since ASSERT cannot be used in a function
// that returns a value; the calling test goes on and its own checks see the incomplete folder.
QString installInto(const QString &prefix, const QString &home)
{
    QProcess cmake;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    // An inherited XDG_DATA_HOME would take the place of HOME/.local/share, where the user's entry
    // is looked up later, and an inherited DESTDIR would be put in front of the prefix by CMake.
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    env.remove(QStringLiteral("DESTDIR"));
    cmake.setProcessEnvironment(env);
    // With stderr merged into stdout, one readAll returns the status lines as well as the errors,
    // so a failed install explains itself in the test output.
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral(KALVO_CMAKE),
                {QStringLiteral("--install"), QStringLiteral(KALVO_BINARY_DIR), QStringLiteral("--prefix"), prefix});
    EXPECT_TRUE(cmake.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(cmake.readAll());
    EXPECT_EQ(cmake.exitCode(), 0) << output.toStdString();
    return output;
}

// Gives an empty array when the file cannot be opened, the same as for an empty file; callers for
// whom that matters check existence or content themselves.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// ASSERT_TRUE leaves this helper, not the test that called it: after a failed open the test is
// marked failed but keeps running.
void writeAll(const QString &path, const QByteArray &content)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
}

// The DT_RPATH and DT_RUNPATH entries of a 64-bit ELF file (none when it is no such file).
// The strings of the dynamic entries of these kinds (runpaths, needed libraries).
std::vector<std::string> dynamicStrings(const QString &path, std::initializer_list<Elf64_Sxword> tags)
{
    const QByteArray data = readAll(path);
    std::vector<std::string> found;
    // The size is tested before the header is overlaid on the bytes, so reading its fields stays
    // within the data.
    if (data.size() < qsizetype(sizeof(Elf64_Ehdr)) || !data.startsWith(ELFMAG))
        return found;
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(data.constData());
    // Compares by subtraction because off + len could wrap around in 64 bits. With 1000 bytes of
    // data, off 900 and len 200 fail: 200 is more than the 100 bytes left.
    auto inside = [&](quint64 off, quint64 len) { return off <= quint64(data.size()) && len <= quint64(data.size()) - off; };
    const Elf64_Dyn *dyn = nullptr;
    size_t dynCount = 0;
    const Elf64_Shdr *sections = nullptr;
    // When the section table does not fit in the file, `sections` stays null, the loop below is
    // skipped and the result is empty.
    if (inside(eh->e_shoff, quint64(eh->e_shnum) * sizeof(Elf64_Shdr)))
        sections = reinterpret_cast<const Elf64_Shdr *>(data.constData() + eh->e_shoff);
    const Elf64_Shdr *dynstr = nullptr;
    for (int i = 0; sections && i < eh->e_shnum; ++i) {
        if (sections[i].sh_type == SHT_DYNAMIC && inside(sections[i].sh_offset, sections[i].sh_size)) {
            dyn = reinterpret_cast<const Elf64_Dyn *>(data.constData() + sections[i].sh_offset);
            // An entry takes 16 bytes, so a section of 480 bytes holds 30 of them.
            dynCount = sections[i].sh_size / sizeof(Elf64_Dyn);
            // The sh_link of a dynamic section is the index of the string table its entries refer
            // to; it is checked against the section count before it is used.
            if (sections[i].sh_link < eh->e_shnum)
                dynstr = &sections[sections[i].sh_link];
        }
    }
    if (!dyn || !dynstr)
        return found;
    // DT_NULL marks the end of the table; what follows it in the section is padding, so the
    // section size is just the upper bound.
    for (size_t i = 0; i < dynCount && dyn[i].d_tag != DT_NULL; ++i) {
        if (std::find(tags.begin(), tags.end(), dyn[i].d_tag) == tags.end())
            continue;
        // For the tags asked for here, d_val is an offset into the string table: a table at 0x400
        // and a value of 0x1c give the string at file offset 0x41c.
        const quint64 off = dynstr->sh_offset + dyn[i].d_un.d_val;
        // One byte inside is enough: the string is read up to its NUL, and QByteArray keeps a NUL
        // behind its last byte, so a string cut off by the end of the file still ends there.
        if (inside(off, 1))
            found.emplace_back(data.constData() + off);
    }
    return found;
}

// An empty result also comes from a file that is missing or is no ELF file, so callers must rule
// that out before they read it as "no runpath".
std::vector<std::string> runpaths(const QString &path) { return dynamicStrings(path, {DT_RPATH, DT_RUNPATH}); }

// Tries the folders in order and returns the first match with its symbolic links resolved, because
// /proc/<pid>/maps shows resolved paths and the result is compared with them. Empty when no folder
// has the library.
QString realLibrary(const QString &name)
{
    for (const char *folder : {"/lib/x86_64-linux-gnu/", "/usr/lib/x86_64-linux-gnu/", "/usr/lib/", "/lib/"}) {
        const QFileInfo info(QString::fromLatin1(folder) + name);
        if (info.exists())
            return info.canonicalFilePath();
    }
    return {};
}

// What a hostile delivery leaves in a folder: copies of real libraries under the names the loader and Qt
// look for, a qt.conf that would break Qt, and a platform plugin where Qt used to look for plugins.
void plant(const QString &folder)
{
    for (const QString &name : {QStringLiteral("libz.so.1"), QStringLiteral("libQt6Core.so.6")}) {
        const QString real = realLibrary(name);
        ASSERT_FALSE(real.isEmpty()) << name.toStdString();
        // QFile::copy refuses to overwrite, so a file already there under this name has to go
        // first.
        QFile::remove(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(QFile::copy(real, folder + QLatin1Char('/') + name));
    }
    writeAll(folder + QStringLiteral("/qt.conf"), "[Paths]\nPrefix=/nonexistent\nPlugins=/nonexistent\n");
    ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral("platforms")));
    // The macro is a string literal joined to the rest of the path at compile time. The offscreen
    // plugin is chosen because it is the one the station is told to use when it is started with
    // these folders.
    const QString plugin = QStringLiteral(KALVO_QT_PLUGINS "/platforms/libqoffscreen.so");
    ASSERT_TRUE(QFile::copy(plugin, folder + QStringLiteral("/platforms/libqoffscreen.so")));
}
} // namespace

TEST(DesktopInstall, InstalledFilesAreExactlyTheGeneratedList)
{
    QTemporaryDir tmp;
    const QString prefix = tmp.filePath(QStringLiteral("Kalvo"));
    installInto(prefix, tmp.filePath(QStringLiteral("home")));
    std::set<QString> installed;
    // Hidden entries are listed too, so a stray dot file makes the comparison fail. The listing
    // does not descend: a folder counts as one name.
    for (const QString &name : QDir(prefix).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        installed.insert(name);
    std::set<QString> listed;
    for (const char *name : kalvo::kInstalledFiles)
        listed.insert(QString::fromUtf8(name));
    EXPECT_EQ(installed, listed);
    // The comparison above would still hold if a file vanished from both the install and the list;
    // naming the essential ones catches that.
    EXPECT_TRUE(listed.count(QStringLiteral("transmissor")));
    EXPECT_TRUE(listed.count(QStringLiteral("kvt")));
    EXPECT_TRUE(listed.count(QStringLiteral("kvt-peer")));
    EXPECT_TRUE(listed.count(QStringLiteral("librasapi32.so")));
    EXPECT_TRUE(listed.count(QStringLiteral("kalvo-transmissor.desktop")));
}

TEST(DesktopInstall, NoBinaryCarriesARunpath)
{
    QTemporaryDir tmp;
    const QString prefix = tmp.filePath(QStringLiteral("Kalvo"));
    installInto(prefix, tmp.filePath(QStringLiteral("home")));
    const QString built = QStringLiteral(KALVO_BINARY_DIR "/bin/");
    // Covers the installed programs and module, their copies in the build tree and this test
    // program itself.
    for (const QString &path : {prefix + QStringLiteral("/transmissor"), prefix + QStringLiteral("/kvt"),
                                prefix + QStringLiteral("/kvt-peer"), prefix + QStringLiteral("/librasapi32.so"),
                                built + QStringLiteral("transmissor"),
                                built + QStringLiteral("kvt"), built + QStringLiteral("librasapi32.so"),
                                QCoreApplication::applicationFilePath()}) {
        ASSERT_TRUE(QFileInfo::exists(path)) << path.toStdString();
        // Makes the empty list expected below meaningful, as runpaths also returns an empty one
        // for a file that is not ELF.
        EXPECT_TRUE(readAll(path).startsWith(ELFMAG)) << path.toStdString();
        EXPECT_EQ(runpaths(path), std::vector<std::string>{}) << path.toStdString();
    }
}

// A pack or a restore of a few files is over in tens of milliseconds: kvt must not spend a part of
// them loading the toolkit that only send and receive (kvt-peer) use.
TEST(DesktopInstall, KvtLoadsNoToolkit)
{
    QTemporaryDir tmp;
    const QString prefix = tmp.filePath(QStringLiteral("Kalvo"));
    installInto(prefix, tmp.filePath(QStringLiteral("home")));
    // DT_NEEDED names the libraries a program was itself linked with, which the loader brings in
    // at start.
    const std::vector<std::string> kvt = dynamicStrings(prefix + QStringLiteral("/kvt"), {DT_NEEDED});
    const std::vector<std::string> peer = dynamicStrings(prefix + QStringLiteral("/kvt-peer"), {DT_NEEDED});
    // With an empty list the loop below would check nothing and the test would pass.
    ASSERT_FALSE(kvt.empty());
    for (const std::string &lib : kvt)
        EXPECT_EQ(lib.find("Qt"), std::string::npos) << lib;
    // The counter-check: Qt is found in kvt-peer by the same reading, so its absence from kvt is a
    // real result.
    EXPECT_NE(std::find(peer.begin(), peer.end(), std::string("libQt6Core.so.6")), peer.end());
}

// Plants files in both the program folder and the current folder, starts the installed station
// there, and judges by two traces: the files mapped into its memory and Qt's log of its plugin
// search.
TEST(DesktopInstall, PlantedLibrariesPluginsAndQtConfAreNotLoaded)
{
    QTemporaryDir tmp;
    const QString prefix = tmp.filePath(QStringLiteral("Kalvo"));
    const QString cwd = tmp.filePath(QStringLiteral("atual"));
    const QString home = tmp.filePath(QStringLiteral("home"));
    installInto(prefix, home);
    ASSERT_TRUE(QDir().mkpath(cwd));
    // Planting comes after the install, which creates the program folder and would otherwise have
    // the planted files in its way.
    plant(prefix);
    plant(cwd);
    const int port = freePort();
    writeAll(cwd + QStringLiteral("/Porta.kvt"), QByteArray::number(port));

    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TRANSMISSOR_LISTEN_ADDRESS"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("KALVO_ERROR_LOG"), tmp.filePath(QStringLiteral("erros.log")));
    // Makes Qt write its plugin search to stderr, which the last checks read.
    env.insert(QStringLiteral("QT_DEBUG_PLUGINS"), QStringLiteral("1"));
    // Inherited search paths would change where the loader and Qt look, and the result would then
    // depend on the machine's environment.
    env.remove(QStringLiteral("LD_LIBRARY_PATH"));
    env.remove(QStringLiteral("QT_PLUGIN_PATH"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH"));
    station.setProcessEnvironment(env);
    station.setWorkingDirectory(cwd);
    station.start(prefix + QStringLiteral("/transmissor"), {});
    ASSERT_TRUE(station.waitForStarted(10000));

    // Started: it listens on the port of its Porta.kvt.
    bool listening = false;
    // Up to 300 tries with a 50 ms pause, about 15 seconds when connections are refused at once.
    // qWait runs the event loop, which lets QProcess notice that the station has exited, and the
    // loop then stops early.
    for (int i = 0; i < 300 && !listening && station.state() == QProcess::Running; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(port));
        listening = probe.waitForConnected(100);
        if (!listening)
            QTest::qWait(50);
    }
    ASSERT_TRUE(listening) << station.readAllStandardError().toStdString() << readAll(tmp.filePath("erros.log")).toStdString();

    // Must be read before the kill: the memory map is gone once the process has ended.
    const QString maps = QString::fromLocal8Bit(readAll(QStringLiteral("/proc/%1/maps").arg(station.processId())));
    station.kill();
    station.waitForFinished(10000);
    const QString log = QString::fromLocal8Bit(station.readAllStandardError());

    // An empty map would let the loop below pass without a single path checked.
    ASSERT_FALSE(maps.isEmpty());
    // Resolved like the paths in the map, in case the temporary folder is reached through a link.
    // The closing slash keeps a sibling whose name merely begins the same from matching.
    const QString canonicalPrefix = QFileInfo(prefix).canonicalFilePath() + QLatin1Char('/');
    const QString canonicalCwd = QFileInfo(cwd).canonicalFilePath() + QLatin1Char('/');
    bool systemZlib = false;
    for (const QString &line : maps.split(QLatin1Char('\n'))) {
        // The path is the last field of a line and the fields before it hold no slash: "... r-xp
        // 00000000 08:01 123 /usr/lib/x.so" yields "/usr/lib/x.so". Anonymous memory and entries
        // such as [heap] have no slash and are skipped.
        const qsizetype slash = line.indexOf(QLatin1Char('/'));
        if (slash < 0)
            continue;
        const QString path = line.mid(slash);
        // The program and the dial-up module it was installed with (opened by full path) are its own.
        bool installed = false;
        // Whole paths are compared, so a planted file lying beside the installed ones is not
        // excused.
        for (const char *name : kalvo::kInstalledFiles)
            installed = installed || path == canonicalPrefix + QString::fromUtf8(name);
        if (installed)
            continue;
        EXPECT_FALSE(path.startsWith(canonicalPrefix)) << path.toStdString();
        EXPECT_FALSE(path.startsWith(canonicalCwd)) << path.toStdString();
        // The positive side: zlib was loaded, and from the system's folder, although a file of the
        // same name lay in both planted folders.
        systemZlib = systemZlib || path == realLibrary(QStringLiteral("libz.so.1"));
    }
    EXPECT_TRUE(systemZlib) << maps.toStdString();
    // Qt never even looked for plugins in either folder.
    EXPECT_FALSE(log.contains(QStringLiteral("\"") + canonicalPrefix)) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("\"") + canonicalCwd)) << log.toStdString();
    // Without this line a silent log would satisfy the two checks above.
    EXPECT_TRUE(log.contains(QStringLiteral("checking directory path"))) << "plugin search not logged";
}

// Installs twice with the same home: each program folder must keep an entry with its own paths,
// while the single user entry must follow the second install.
TEST(DesktopInstall, EachPrefixGetsItsOwnEntryAndTheUserGetsTheLast)
{
    QTemporaryDir tmp;
    const QString home = tmp.filePath(QStringLiteral("home"));
    const QString first = tmp.filePath(QStringLiteral("Primeira"));
    // A folder name with a blank, a dollar sign and a percent sign, which the entry must escape.
    const QString second = tmp.filePath(QStringLiteral("Segunda pasta$1%"));
    installInto(first, home);
    const QString output = installInto(second, home);

    const QString entry = QStringLiteral("/kalvo-transmissor.desktop");
    const QString a = QString::fromUtf8(readAll(first + entry));
    const QString b = QString::fromUtf8(readAll(second + entry));
    // Two levels of escaping meet in Exec: the quoted argument needs a backslash before the dollar
    // sign, and the entry's string syntax doubles that backslash. A percent sign is doubled
    // because a single one starts a field code. "pasta$1%" becomes "pasta\\$1%%".
    const QString secondEscaped = QString(second).replace(QLatin1String("$"), QLatin1String("\\\\$"))
                                      .replace(QLatin1String("%"), QLatin1String("%%"));
    // The line breaks in the pattern tie it to a complete line, so neither a longer key nor
    // trailing text can match.
    EXPECT_TRUE(a.contains(QStringLiteral("\nExec=\"") + first + QStringLiteral("/transmissor\"\n"))) << a.toStdString();
    EXPECT_TRUE(a.contains(QStringLiteral("\nPath=") + first + QStringLiteral("\n"))) << a.toStdString();
    EXPECT_TRUE(a.contains(QStringLiteral("\nIcon=") + first + QStringLiteral("/kalvo-transmissor.svg\n")));
    EXPECT_TRUE(b.contains(QStringLiteral("\nExec=\"") + secondEscaped + QStringLiteral("/transmissor\"\n")))
        << b.toStdString();
    // Path is a plain string without quoting or field codes, so the folder name is expected here
    // unescaped.
    EXPECT_TRUE(b.contains(QStringLiteral("\nPath=") + second + QStringLiteral("\n"))) << b.toStdString();
    EXPECT_TRUE(b.startsWith(QStringLiteral("[Desktop Entry]\n")));

    // The user's menu has the entry of the last install.
    const QByteArray user = readAll(home + QStringLiteral("/.local/share/applications") + entry);
    EXPECT_EQ(user, b.toUtf8());
    EXPECT_TRUE(output.contains(QStringLiteral("Desktop entry: ") + home)) << output.toStdString();
}

// The manual pages go where `man` looks under the prefix, and render without a warning.
TEST(DesktopInstall, ManualPagesAreInstalledAndRenderCleanly)
{
    QTemporaryDir tmp;
    const QString prefix = tmp.filePath(QStringLiteral("Kalvo"));
    installInto(prefix, tmp.filePath(QStringLiteral("home")));
    std::set<QString> pages;
    for (const char *page : kalvo::kInstalledManualPages)
        pages.insert(QString::fromUtf8(page));
    // Also ensures that the loop below has at least one page to check.
    EXPECT_TRUE(pages.count(QStringLiteral("share/man/man1/transmissor.1")));
    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    ASSERT_FALSE(man.isEmpty()) << "man is needed (Debian package man-db)";
    for (const QString &page : pages) {
        const QString path = prefix + QLatin1Char('/') + page;
        ASSERT_TRUE(QFile::exists(path)) << path.toStdString();
        QProcess render;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A fixed width keeps the rendering, and with it warnings about lines that cannot be
        // broken well, independent of the terminal.
        env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
        render.setProcessEnvironment(env);
        // -l takes the argument as a file rather than a page name; --warnings sends the
        // formatter's complaints to stderr, which must stay empty.
        render.start(man, {QStringLiteral("--warnings"), QStringLiteral("-l"), path});
        ASSERT_TRUE(render.waitForFinished(60000));
        EXPECT_EQ(render.exitCode(), 0) << page.toStdString();
        EXPECT_EQ(QString::fromLocal8Bit(render.readAllStandardError()), QString()) << page.toStdString();
        // A page can render without complaint and still be blank; more than 500 bytes of output
        // rules that out.
        EXPECT_GT(render.readAllStandardOutput().size(), 500) << page.toStdString();
        // Found by name in the prefix's manual folder, as `man transmissor` finds it once linked.
        const QString name = QFileInfo(page).completeBaseName();
        QProcess find;
        // -w prints the location of the page instead of showing it, and -M limits the search to
        // this prefix, so a page of the same name installed on the system cannot answer.
        find.start(man, {QStringLiteral("-w"), QStringLiteral("-M"), prefix + QStringLiteral("/share/man"), name});
        ASSERT_TRUE(find.waitForFinished(60000));
        EXPECT_EQ(QString::fromLocal8Bit(find.readAllStandardOutput()).trimmed(), path) << name.toStdString();
    }
}
