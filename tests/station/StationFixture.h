#pragma once
// What the station's tests share: a temporary program and current folder, a free port, error
// messages collected instead of shown, and a way to answer the modal prompt.
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <ctime>
#include <string>
#include <vector>

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);
bool fileExists(const std::string &path);
time_t mtimeOf(const std::string &path);
int freePort();

// While it lives: current folder and program path in a fresh temporary folder, error messages
// collected, station state cleared.
class StationEnv {
public:
    StationEnv();
    ~StationEnv();
    std::string dir() const { return m_dir.path().toStdString() + "/"; }
    std::vector<std::string> errors;
    void usePort(int port);
private:
    QTemporaryDir m_dir;
    QString m_oldCwd;
    QString m_oldConfig;
    QStringList m_oldArgs;
};

// Answers the next modal prompt: sets its text and clicks what `action` names
// ("label-ok", "enter", "escape", "fechar"). Fails the test if no prompt shows up.
void answerNextPrompt(const QString &text, const QString &action = QStringLiteral("enter"),
                      QString *question = nullptr);
