// Small dial-up modules for the loader tests. Which functions a build exports is chosen by
// MODULE_HAS_ENUM and MODULE_HAS_STATUS; each answers RasGetErrorStringA with its MODULE_ID, so a
// test sees which module a function came from.
#include <cstring>

#include "ras/RasDefs.h"

using namespace ras;

#define RAS_EXPORT extern "C" __attribute__((visibility("default")))

RAS_EXPORT DWORD RasGetErrorStringA(UINT, char *buffer, DWORD size)
{
    const char *id = MODULE_ID;
    if (std::strlen(id) + 1 > size)
        return ERROR_INSUFFICIENT_BUFFER;
    std::strcpy(buffer, id);
    return 0;
}

RAS_EXPORT DWORD RasHangUpA(HRASCONN) { return ERROR_INVALID_HANDLE; }

RAS_EXPORT DWORD RasDialA(RASDIALEXTENSIONS *, const char *, RASDIALPARAMSA *, DWORD, void *, HRASCONN *)
{
    return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
}

RAS_EXPORT DWORD RasGetEntryDialParamsA(const char *, RASDIALPARAMSA *, BOOL *)
{
    return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
}

#if MODULE_HAS_ENUM
RAS_EXPORT DWORD RasEnumEntriesA(const char *, const char *, RASENTRYNAMEA *, DWORD *, DWORD *lpcEntries)
{
    *lpcEntries = 0;
    return 0;
}
#endif

#if MODULE_HAS_STATUS
RAS_EXPORT DWORD RasGetConnectStatusA(HRASCONN, RASCONNSTATUSA *) { return ERROR_INVALID_HANDLE; }
#endif
