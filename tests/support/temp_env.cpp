/*
 * Implements the temporary folder, environment and file helpers. TempDir makes a unique folder
 * under the system temp directory and removes it with all its contents on destruction, ignoring
 * errors. ScopedEnv keeps each variable's value from before its first change and puts all of them
 * back on destruction. The file helpers read and write raw bytes with no text translation.
 */
#include "temp_env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kstvsync::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kstv-test-XXXXXX").string();
    // mkdtemp fills in the six X's in place, which is why the string's own buffer is passed; if it
    // fails, construction throws.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
        if (old) setenv(name.c_str(), old->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first set of a name records the old value, so setting a name twice still restores
    // the value from before this object, including "unset".
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}

void write_file(const fs::path& p, const std::string& bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void save_by_rename(const fs::path& at, const std::string& bytes) {
    write_file(at.string() + ".new", bytes);
    fs::rename(at.string() + ".new", at);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kstvsync::testing
