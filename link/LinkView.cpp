/*
 * Makes a peer's text fit to show and supplies the receive pace, built from the environment on
 * first use and shared by reference afterwards.
 */
#include "LinkView.h"

#include "Errors.h"

#include <cstdio>
#include <cstdlib>

namespace {
int envInt(const char *name, int fallback, int minimum)
{
    const char *value = std::getenv(name);
    int parsed = 0;
    if (!value || !kalvo::tryStrToInt(value, parsed) || parsed < minimum)
        return fallback;
    return parsed;
}
} // namespace

std::string ShownText(const std::string &text, size_t max)
{
    std::string shown;
    size_t count = 0;
    for (unsigned char c : text) {
        // `max` counts input bytes, not output: a newline counts once though it adds four
        // characters, and a text of exactly `max` bytes gets no dots.
        if (count >= max) {
            shown += "...";
            break;
        }
        if (c < ' ' || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        } else {
            shown += char(c);
        }
        ++count;
    }
    return shown;
}

TReceivePace &ReceivePace()
{
    static TReceivePace pace{envInt("TRANSMISSOR_PASS_BYTES", 1024, 1), envInt("TRANSMISSOR_PASS_PAUSE_MS", 200, 0)};
    return pace;
}

