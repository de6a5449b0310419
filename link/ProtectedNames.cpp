#include "PeerLink.h"

#include "InstalledFiles.h"
#include "Platform.h"
#include "Backup.h"

bool TPeerLink::IsProtectedName(const std::string &name)
{
    auto baseName = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };
    const std::string program = kalvo::programPath();
    // What the station itself reads or keeps beside itself or in its current folder (the installed
    // desktop entry makes them one folder): a delivery replacing one of them would steer the station.
    static const char *const own[] = {"librasapi32.so", "librnaph.so", "qt.conf", "Porta.kvt", kStoredArchiveName,
                                      "Compactado", kalvo::kAllowListFile};
    for (const char *n : own)
        if (name == n)
            return true;
    for (const char *n : kalvo::kInstalledFiles)
        if (name == n)
            return true;
    // The restore's own temporary files are removed at start; a delivered one would be too.
    if (name.rfind(kPartialPrefix, 0) == 0)
        return true;
    return name == baseName(program) || name == baseName(kalvo::changeExtension(program, ".kvt"));
}
