/*
 * Turns system error codes into Portuguese messages and parses integers from text. The file and
 * socket texts all end up in one table of reasons, with the numeric code appended in parentheses,
 * so a new reason added to the table reaches every message. The functions keep no state and only
 * build strings. Integer parsing has one implementation that reports failure by its return value;
 * the throwing form wraps it and puts the rejected text into the exception.
 */
#include "Errors.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace kalvo {

// Zero has no entry of its own and reads "erro do sistema 0", so callers for which zero means "no
// code" have to test for it first, as withReason does.
std::string errnoReason(int err)
{
    switch (err) {
    case ENOSPC: return "disco cheio";
    case EDQUOT: return "cota de disco esgotada";
    case EROFS: return "disco somente para leitura";
    case EACCES:
    case EPERM: return "sem permissão";
    case ENOENT: return "arquivo ou pasta inexistente";
    case ENOTDIR: return "um arquivo no caminho não é pasta";
    case EISDIR: return "é uma pasta";
    case EEXIST: return "o nome já existe";
    case ENOTEMPTY: return "pasta não vazia";
    case ENAMETOOLONG: return "nome longo demais";
    case ELOOP: return "link simbólico no caminho";
    case EIO: return "erro de entrada e saída";
    case EFBIG: return "arquivo grande demais";
    case EMFILE:
    case ENFILE: return "arquivos abertos demais";
    case ENOMEM: return "memória insuficiente";
    case EBUSY: return "recurso ocupado";
    case ETXTBSY: return "arquivo em uso";
    case EXDEV: return "em outro sistema de arquivos";
    case EINVAL: return "argumento inválido";
    case EINTR: return "interrompido";
    case EAGAIN: return "recurso temporariamente indisponível";
    case ENXIO:
    case ENODEV: return "dispositivo inexistente";
    case ESPIPE: return "não permite posicionar";
    case ECONNREFUSED: return "conexão recusada";
    case ECONNRESET: return "conexão reiniciada pelo outro lado";
    case ECONNABORTED: return "conexão abortada";
    case EPIPE: return "conexão encerrada pelo outro lado";
    case ETIMEDOUT: return "tempo esgotado";
    case EHOSTUNREACH: return "host inalcançável";
    case EHOSTDOWN: return "host desligado";
    case ENETUNREACH: return "rede inalcançável";
    case ENETDOWN: return "rede fora do ar";
    case EADDRINUSE: return "endereço já em uso";
    case EADDRNOTAVAIL: return "endereço não disponível nesta máquina";
    case ENOTCONN: return "não conectado";
    case ENOBUFS: return "sem espaço de buffer";
    case EPROTO: return "erro de protocolo";
    default: return "erro do sistema " + std::to_string(err);
    }
}

std::string errnoReasonWithCode(int err) { return errnoReason(err) + " (" + std::to_string(err) + ")"; }

namespace {
// Takes the text by value so that it can be extended in place and returned. With err 0 the
// sentence ends after the path, without a colon.
std::string withReason(std::string text, int err)
{
    if (err != 0)
        text += ": " + errnoReasonWithCode(err);
    return text;
}
} // namespace

std::string cannotOpenFileText(const std::string &path, int err)
{
    return withReason("Não foi possível abrir o arquivo " + path, err);
}

std::string cannotCreateFileText(const std::string &path, int err)
{
    return withReason("Não foi possível criar o arquivo " + path, err);
}

std::string cannotWriteFileText(const std::string &path, int err)
{
    return withReason("Não foi possível gravar o arquivo " + path, err);
}

std::string invalidIntegerText(const std::string &text) { return "'" + text + "' não é um número inteiro válido"; }

std::string socketErrorText(int errnoValue, const std::string &api, const std::string &address)
{
    // Carries its own leading space, so the phrases below end in a bare preposition. With an empty
    // address the preposition has to go too, which is why each branch has two wordings: "Falha ao
    // enviar para A" against "Falha ao enviar".
    const std::string at = address.empty() ? std::string() : " " + address;
    std::string head;
    if (api == "connect")
        head = address.empty() ? "Não foi possível conectar" : "Não foi possível conectar a" + at;
    else if (api == "recv")
        head = address.empty() ? "Falha ao receber" : "Falha ao receber de" + at;
    else if (api == "send")
        head = address.empty() ? "Falha ao enviar" : "Falha ao enviar para" + at;
    else if (api == "bind" || api == "listen")
        head = address.empty() ? "Não foi possível escutar" : "Não foi possível escutar em" + at;
    else
        head = "Falha de rede (" + api + ")" + (address.empty() ? std::string() : " em" + at);
    return head + ": " + errnoReasonWithCode(errnoValue);
}

std::string asyncSocketErrorText(int code, const std::string &address)
{
    return (address.empty() ? std::string("Falha na conexão") : "Falha na conexão com " + address) + ": "
        + errnoReasonWithCode(code);
}

// Reads blanks, one sign, an optional hex prefix and then digits up to the end of the text, so a
// trailing blank is refused. The value is written only on success; after false it still holds what
// the caller put there.
bool tryStrToInt(const std::string &text, int &value)
{
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        // The sign comes before the prefix: "-$10" gives -16, while "$-10" fails at the minus
        // because it is no digit.
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Refuses texts with no digits at all: empty, only blanks, a lone sign, or a bare "$" or "0x".
    if (i >= text.size())
        return false;
    long long acc = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        acc = acc * base + digit;
        // Checked after every digit so that a text of any length cannot overflow the accumulator:
        // it enters the next step at 2^32 at most, and 2^32 * 16 + 15 still fits in 64 bits. The
        // exact limits are tested after the loop.
        if (acc > 0x100000000LL)
            return false;
    }
    if (base == 10) {
        // The sign is applied in 64 bits before the range test, so "-2147483648" is accepted while
        // "2147483648" is not.
        const long long signedValue = negative ? -acc : acc;
        if (signedValue < INT_MIN || signedValue > INT_MAX)
            return false;
        value = static_cast<int>(signedValue);
    } else {
        // Hex texts cover the full 32-bit pattern.
        if (acc > 0xFFFFFFFFLL)
            return false;
        // The upper half of the range becomes negative: "$7FFFFFFF" is 2147483647 and "$FFFFFFFF"
        // is -1.
        const int bits = static_cast<int>(static_cast<unsigned int>(acc));
        value = negative ? -bits : bits;
    }
    return true;
}

int strToInt(const std::string &text)
{
    int value = 0;
    if (!tryStrToInt(text, value))
        throw KalvoError(invalidIntegerText(text));
    return value;
}

} // namespace kalvo
