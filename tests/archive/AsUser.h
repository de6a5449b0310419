#pragma once
// Runs a piece of a test in a child process as the unprivileged user "nobody", so that folders
// without rights can be shown while the tests run as root. The child's answer comes back as text.
#include <functional>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Empty optional-like answer: `ran` false when the test does not run as root (nobody cannot be
// become), which the caller reports as a skip.
struct AsNobody {
    bool ran = false;
    std::string answer;
};

inline AsNobody asNobody(const std::function<std::string()> &work)
{
    AsNobody r;
    if (geteuid() != 0)
        return r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string answer = "cannot become nobody";
        if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0)
            answer = work();
        const char *p = answer.data();
        size_t left = answer.size();
        while (left > 0) {
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= size_t(n);
        }
        _exit(0);
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        r.answer.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}
