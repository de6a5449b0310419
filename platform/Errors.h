#pragma once
// The failure type every handler may throw, the one table of system reasons, and the
// Portuguese texts that stand where the toolkit would have shown its English ones.
#include <stdexcept>
#include <string>

class KalvoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace kalvo {
// The system's reason for an errno value in Portuguese ("conexão recusada", "disco cheio").
// Unknown values read "erro do sistema N". Every user-facing text takes its reasons from here.
std::string errnoReason(int err);
// The same with the code kept for whoever reports it on: "conexão recusada (111)".
std::string errnoReasonWithCode(int err);

// "Não foi possível abrir o arquivo P: motivo (N)"; without err (0) the reason is left out.
std::string cannotOpenFileText(const std::string &path, int err = 0);
// "Não foi possível criar o arquivo P: motivo (N)".
std::string cannotCreateFileText(const std::string &path, int err = 0);
// "Não foi possível gravar o arquivo P: motivo (N)": the file was there, writing it failed.
std::string cannotWriteFileText(const std::string &path, int err = 0);
// "'X' não é um número inteiro válido".
std::string invalidIntegerText(const std::string &text);
// A failed socket call on `address` (IPv4, optionally ":port"), worded by the call:
// "connect" -> "Não foi possível conectar a A: motivo (N)", "recv" -> "Falha ao receber de A: ...",
// "send" -> "Falha ao enviar para A: ...", "bind"/"listen" -> "Não foi possível escutar em A: ...",
// anything else -> "Falha de rede (call) em A: ...". An empty address is left out.
std::string socketErrorText(int errnoValue, const std::string &api, const std::string &address = {});
// An error a connection reported later (connect or transfer): "Falha na conexão com A: motivo (N)".
std::string asyncSocketErrorText(int code, const std::string &address = {});

// Decimal (or "$"-hex) text to a 32-bit signed integer; leading blanks allowed, nothing else.
// Throws KalvoError with invalidIntegerText on anything that is not one.
int strToInt(const std::string &text);
// Same rules, without throwing.
bool tryStrToInt(const std::string &text, int &value);
} // namespace kalvo
