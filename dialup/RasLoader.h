#pragma once
// Run-time loader of the dial-up service: the module is loaded on the first dial-up call, and
// every call resolves its function again by name. Failures throw KalvoError with the message
// the user sees.
#include <string>

#include "ras/RasDefs.h"

namespace dialup {

// Address of the exported function Name; never null (throws instead).
void *GetRasFunction(const std::string &Name);

// The six forwarding functions: same parameters and result as the functions they stand for.
ras::DWORD RasDial(ras::RASDIALEXTENSIONS *lpRasDialExtensions, const char *lpszPhonebook,
                   ras::RASDIALPARAMSA *lpRasDialParams, ras::DWORD dwNotifierType, void *lpvNotifier,
                   ras::HRASCONN *lphRasConn);
ras::DWORD RasEnumEntries(const char *reserved, const char *lpszPhonebook, ras::RASENTRYNAMEA *lprasentryname,
                          ras::DWORD *lpcb, ras::DWORD *lpcEntries);
ras::DWORD RasGetConnectStatus(ras::HRASCONN hrasconn, ras::RASCONNSTATUSA *lprasconnstatus);
ras::DWORD RasGetErrorString(ras::UINT ResourceId, char *lpszString, ras::DWORD InBufSize);
ras::DWORD RasHangUp(ras::HRASCONN hrasconn);
ras::DWORD RasGetEntryDialParams(const char *lpszPhonebook, ras::RASDIALPARAMSA *lprasdialparams,
                                 ras::BOOL *lpfPassword);

// The loader's state, one set for the whole program.
struct RasLoaderState {
    void *RasLibrary;
    bool RasLoaded;
    bool RasFromRnaph;
};
RasLoaderState rasLoaderState();

// Folder searched for the modules. Empty (the default) means the program folder, then the system's
// usual search; a folder set here is the only place searched (tests keep the system out of it).
void setRasModuleFolder(const std::string &folder);
std::string rasModuleFolder();

// The program's shutdown step: releases a chosen fallback module, once. Runs by itself at exit.
void finalizeRasLoader();
// How many modules the shutdown step has released so far.
int rasLibraryReleaseCount();
// Back to "nothing chosen" (tests only; the program never goes back).
void resetRasLoaderForTests();

} // namespace dialup
