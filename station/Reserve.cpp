/*
 * Turns the text of an environment variable into a number of bytes to keep free, passing a
 * negative count on as "not set" until ReserveBytes works the default out from the disk the caller
 * names.
 */
#include "Reserve.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/statvfs.h>

std::optional<std::int64_t> ParseReserveMb(const std::string &text)
{
    // Seven digits end at 9999999 MB, about 10^13 bytes, so neither the sum below nor the later
    // multiplication by 1000000 can overflow 64 bits.
    if (text.empty() || text.size() > 7)
        return std::nullopt;
    std::int64_t mb = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        mb = mb * 10 + (c - '0');
    }
    return mb;
}

TReserveSetting ReserveFromEnvironment()
{
    TReserveSetting setting;
    const char *value = std::getenv(kReserveVariable);
    if (!value)
        return setting;
    if (const auto mb = ParseReserveMb(value))
        setting.bytes = *mb * 1000000;
    else
        setting.problem = std::string(kReserveVariable) + "='" + value
            + "' não é um número inteiro de megabytes; a reserva padrão (64 MiB ou 1 % do disco) vale.";
    return setting;
}

std::int64_t ReserveBytes(const TReserveSetting &setting, const std::string &folder)
{
    if (setting.bytes >= 0)
        return setting.bytes;
    struct statvfs fs {};
    // Without figures for the disk the 64 MiB floor alone applies.
    if (::statvfs(folder.c_str(), &fs) != 0)
        return std::int64_t(64) << 20;
    const std::int64_t unit = fs.f_frsize ? std::int64_t(fs.f_frsize) : std::int64_t(fs.f_bsize);
    // A 500 GB disk gives 5 GB; under about 6.7 GB the floor is the larger.
    return std::max<std::int64_t>(std::int64_t(64) << 20, std::int64_t(fs.f_blocks) * unit / 100);
}

std::string ReserveExplanation(const TReserveSetting &setting, const std::string &folder)
{
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f MB", double(ReserveBytes(setting, folder)) / 1e6);
    return std::string("A estação deixa sempre ") + mb + " livres no disco de " + folder
        + " para que o sistema continue funcionando, e o arquivo não cabe acima dessa reserva. Libere espaço "
          "ou mude a reserva com a variável de ambiente "
        + kReserveVariable + " (em MB de 1.000.000 bytes; 0 desliga).";
}
