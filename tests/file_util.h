/*
 * These helpers give tests files, scratch space and shell commands. Fixtures are read from
 * SORVANE_TESTDATA_DIR, while output goes under a temp_dir that lives as long as its object. Every
 * command runs through run_command, which have_tool uses too, so a tool is looked up by the same
 * shell that later runs it.
 */
#ifndef SORVANE_TESTS_FILE_UTIL_H
#define SORVANE_TESTS_FILE_UTIL_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvane_test
{

inline std::string testdata(const std::string &name)
{
    return std::string(SORVANE_TESTDATA_DIR) + "/" + name;
}

// A fresh directory under the system's temporary folder, removed with everything in it.
struct temp_dir {
    std::filesystem::path path;
    temp_dir()
    {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string, not a literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "sorvane-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~temp_dir()
    {
        // With an error_code, remove_all reports trouble without throwing, which a destructor must
        // not do.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const std::string &name) const
    {
        return (path / name).string();
    }
};

inline std::vector<uint8_t> read_bytes(const std::string &path)
{
    // A file that cannot be opened reads as an empty vector.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

struct command_result {
    int status;
    std::string output; // standard output and error together
};

inline command_result run_command(const std::string &cmd)
{
    command_result r{-1, {}};
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.output.append(buf, n);
    const int status = pclose(p);
    // A command ended by a signal has no exit code and yields -1, like one that never started.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The tools the tests call are installed by scripts/setup; a missing one is a failure.
inline bool have_tool(const std::string &tool)
{
    const bool found = run_command("command -v " + tool).status == 0;
    if (!found)
        ADD_FAILURE() << tool << " is not installed: run scripts/setup";
    return found;
}

} // namespace sorvane_test

#endif
