// Runs the built program and real tools as processes, in a scratch folder per test.
#ifndef SORVANE_TESTS_CLI_TEST_UTIL_H
#define SORVANE_TESTS_CLI_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sorvane_test
{

// The outcome of one shell command. A status of -1 means that the shell did not exit normally.
struct run_result {
    int status;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, so an empty result does not show that the
// file exists.
inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void spit(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class scratch_dir : public testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/sorvane-test-XXXXXX";
        // The call replaces the X characters in place, so the template must be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
    }
    std::string path(const std::string &name) const
    {
        return dir + "/" + name;
    }
    // Runs a shell command in the scratch folder; standard output and error are captured.
    run_result run(const std::string &cmd) const
    {
        // The parentheses let the redirections cover a whole pipeline or list. Each call
        // overwrites .out and .err, and relative names in the command match those from path().
        const std::string full = "cd '" + dir + "' && ( " + cmd + " ) >'" + dir + "/.out' 2>'" +
                                 dir + "/.err' </dev/null";
        const int raw = std::system(full.c_str());
        run_result r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(dir + "/.out");
        r.err = slurp(dir + "/.err");
        return r;
    }
    static std::string sorvane()
    {
        // A macro set by the build. The path goes into shell commands unquoted.
        return SORVANE_BIN;
    }
};

} // namespace sorvane_test

#endif
