#pragma once
// Internal to the archive: the texts that name what failed, the file and the system's reason.
#include <string>

namespace kalvo::archive {
// A short Portuguese reason for an errno value ("disco cheio", "nome longo demais", ...).
std::string systemReason(int err);
constexpr const char *ReserveReason = "espaço reservado";
constexpr const char *EarlyEndReason = "fim inesperado";
// An archive that ends before its end-of-archive marker.
constexpr const char *CutArchiveReason = "arquivo cortado";
std::string cannotWriteText(const std::string &path, const std::string &reason); // "Não é possível gravar arquivo: P (R)"
std::string cannotReadText(const std::string &path, const std::string &reason);  // "Não é possível ler arquivo: P (R)"
std::string cannotMakeFolderText(const std::string &path, int err);                // "Não é possível criar a pasta: P (R)"
std::string cannotUseFolderText(const std::string &path, int err);                 // "Não é possível restaurar na pasta: P (R)"
std::string invalidArchiveText(const std::string &archive);                       // "Tipo de arquivo inválido: A"
std::string compressionErrorText(const std::string &path);                        // "Erro de compressão: P (bloco danificado)"
} // namespace kalvo::archive
