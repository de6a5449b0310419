/*
 * Opens the dial-up module on first use and turns each forwarding call into a lookup by name
 * followed by a call through the address found. The first lookup also settles the module: the main
 * one if it has the function, otherwise the fallback, and later lookups use that choice alone. The
 * handle, the choice and the search folder sit in one shared record, which the exit step uses to
 * release a fallback.
 */
#include "RasLoader.h"

#include <dlfcn.h>

#include "Errors.h"
#include "Paths.h"

namespace dialup {
namespace {

const char *const kRasApiModule = "librasapi32.so";
const char *const kRnaphModule = "librnaph.so";

// RasLoaded means that a module has been chosen, not merely opened: RasLibrary can hold a handle
// while it is still false.
struct LoaderData {
    void *RasLibrary = nullptr;
    bool RasLoaded = false;
    bool RasFromRnaph = false;
    bool finalized = false;
    int releaseCount = 0;
    std::string folder;
};

// Built on first use, so it is ready even for calls made while other static objects are being
// constructed.
LoaderData &data()
{
    static LoaderData d;
    return d;
}

// Returns null when nothing could be opened. With folder "/opt/ras" the path is
// "/opt/ras/librasapi32.so", and no other place is tried.
void *openModule(const char *name)
{
    const std::string &folder = data().folder;
    if (!folder.empty()) {
        std::string path = folder;
        if (path.back() != '/')
            path += '/';
        return ::dlopen((path + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (void *h = ::dlopen((kalvo::programFolder() + name).c_str(), RTLD_NOW | RTLD_LOCAL))
        return h;
    return ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

[[noreturn]] void notFound(const std::string &Name)
{
    throw KalvoError("Function " + Name + " not found!");
}

// The unit's finalization; touching the state first makes it outlive this object.
struct Finalizer {
    Finalizer() { data(); }
    ~Finalizer() { finalizeRasLoader(); }
} finalizer;

// Fn must match the exported function's real signature, since the cast is unchecked. A missing
// module or function throws before anything is called.
template <typename Fn> Fn ras(const char *name) { return reinterpret_cast<Fn>(GetRasFunction(name)); }

} // namespace

void *GetRasFunction(const std::string &Name)
{
    LoaderData &d = data();
    // Stays true until a lookup succeeds, so after a failure the next call starts over with the
    // first module.
    if (!d.RasLoaded) {
        d.RasLibrary = openModule(kRasApiModule);
        if (!d.RasLibrary)
            throw KalvoError("Error opening rasapi.dll");
        if (void *fn = ::dlsym(d.RasLibrary, Name.c_str())) {
            d.RasLoaded = true;
            return fn;
        }
        // The first module stays loaded: its handle is simply replaced.
        d.RasLibrary = openModule(kRnaphModule);
        if (!d.RasLibrary)
            throw KalvoError("Error opening rnaph.dll");
        void *fn = ::dlsym(d.RasLibrary, Name.c_str());
        if (!fn)
            notFound(Name);
        d.RasLoaded = true;
        d.RasFromRnaph = true;
        return fn;
    }
    // The choice is final: a name missing from the chosen module throws, even if the other module
    // has it.
    void *fn = ::dlsym(d.RasLibrary, Name.c_str());
    if (!fn)
        notFound(Name);
    return fn;
}

// Two kinds of failure reach the caller: a KalvoError when the function cannot be found, and the
// returned code when the service itself refuses.
ras::DWORD RasDial(ras::RASDIALEXTENSIONS *lpRasDialExtensions, const char *lpszPhonebook,
                   ras::RASDIALPARAMSA *lpRasDialParams, ras::DWORD dwNotifierType, void *lpvNotifier,
                   ras::HRASCONN *lphRasConn)
{
    return ras<ras::RasDialA_t>("RasDialA")(lpRasDialExtensions, lpszPhonebook, lpRasDialParams, dwNotifierType,
                                            lpvNotifier, lphRasConn);
}

ras::DWORD RasEnumEntries(const char *reserved, const char *lpszPhonebook, ras::RASENTRYNAMEA *lprasentryname,
                          ras::DWORD *lpcb, ras::DWORD *lpcEntries)
{
    return ras<ras::RasEnumEntriesA_t>("RasEnumEntriesA")(reserved, lpszPhonebook, lprasentryname, lpcb,
                                                          lpcEntries);
}

ras::DWORD RasGetConnectStatus(ras::HRASCONN hrasconn, ras::RASCONNSTATUSA *lprasconnstatus)
{
    return ras<ras::RasGetConnectStatusA_t>("RasGetConnectStatusA")(hrasconn, lprasconnstatus);
}

ras::DWORD RasGetErrorString(ras::UINT ResourceId, char *lpszString, ras::DWORD InBufSize)
{
    return ras<ras::RasGetErrorStringA_t>("RasGetErrorStringA")(ResourceId, lpszString, InBufSize);
}

ras::DWORD RasHangUp(ras::HRASCONN hrasconn) { return ras<ras::RasHangUpA_t>("RasHangUpA")(hrasconn); }

ras::DWORD RasGetEntryDialParams(const char *lpszPhonebook, ras::RASDIALPARAMSA *lprasdialparams,
                                 ras::BOOL *lpfPassword)
{
    return ras<ras::RasGetEntryDialParamsA_t>("RasGetEntryDialParamsA")(lpszPhonebook, lprasdialparams,
                                                                        lpfPassword);
}

RasLoaderState rasLoaderState()
{
    const LoaderData &d = data();
    return {d.RasLibrary, d.RasLoaded, d.RasFromRnaph};
}

// Matters only to modules opened afterwards; once one is chosen, the new folder has no effect
// until the loader is reset.
void setRasModuleFolder(const std::string &folder) { data().folder = folder; }
std::string rasModuleFolder() { return data().folder; }

// The finalized flag makes a second run harmless, for instance an explicit call followed by the
// static object's destructor at exit.
void finalizeRasLoader()
{
    LoaderData &d = data();
    if (d.finalized)
        return;
    d.finalized = true;
    // A chosen first module stays until the process ends; only the fallback is given back.
    if (d.RasLoaded && d.RasFromRnaph && d.RasLibrary) {
        ::dlclose(d.RasLibrary);
        ++d.releaseCount;
    }
}

int rasLibraryReleaseCount() { return data().releaseCount; }

// Forgets the handle without closing it, and keeps both the folder and the release count, so tests
// should compare counts before and after.
void resetRasLoaderForTests()
{
    LoaderData &d = data();
    d.RasLibrary = nullptr;
    d.RasLoaded = false;
    d.RasFromRnaph = false;
    d.finalized = false;
}

} // namespace dialup
