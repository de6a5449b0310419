#pragma once
// The free space a receiving station leaves on the disk of its program folder: restored files that would
// eat into it are refused, so that a delivery never fills the disk the system and the user work on.
// The environment variable TRANSMISSOR_RESERVE_MB sets it in megabytes of 1000000 bytes, the unit the
// station's messages use (0: no reserve); by default it is the larger of 64 MiB and 1 % of that disk.
#include <cstdint>
#include <optional>
#include <string>

inline constexpr const char *kReserveVariable = "TRANSMISSOR_RESERVE_MB";

// A whole number of megabytes (digits only, at most 7); nullopt for anything else.
std::optional<std::int64_t> ParseReserveMb(const std::string &text);

struct TReserveSetting {
    std::int64_t bytes = -1; // -1: the default, worked out from the disk
    std::string problem;     // the variable's value was refused: why (the default is used)
};
// What the environment asks for.
TReserveSetting ReserveFromEnvironment();
// The reserve in bytes on the disk of `folder` (the default worked out there); 0 when there is none.
std::int64_t ReserveBytes(const TReserveSetting &setting, const std::string &folder);
// The sentence that goes after a refusal for the reserve: how much stays free, why, and how to change it.
std::string ReserveExplanation(const TReserveSetting &setting, const std::string &folder);
