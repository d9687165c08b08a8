#pragma once

// A very small test harness for the Windows host's tests, which run under wine without Qt: named test functions,
// checks that report the expression, the file and line and the table row being run, and a non-zero exit status
// when any check failed.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace wintest {

struct Registry {
    std::vector<std::pair<std::string, std::function<void()>>> tests;
    int failures = 0;
    std::string row; // table row being checked, for the messages
    static Registry& get() {
        static Registry r;
        return r;
    }
};

struct Add {
    Add(const char* name, std::function<void()> fn) { Registry::get().tests.emplace_back(name, std::move(fn)); }
};

inline bool check(bool ok, const char* expr, const char* file, int line, const std::string& detail = {}) {
    if (!ok) {
        ++Registry::get().failures;
        const std::string& row = Registry::get().row;
        std::printf("FAIL %s:%d: %s%s%s%s%s%s\n", file, line, expr, row.empty() ? "" : " [row: ",
                    row.c_str(), row.empty() ? "" : "]", detail.empty() ? "" : " -- ", detail.c_str());
        std::fflush(stdout);
    }
    return ok;
}

// Names the table row that the checks that follow belong to.
struct Row {
    explicit Row(std::string name) { Registry::get().row = std::move(name); }
    ~Row() { Registry::get().row.clear(); }
};

inline int runAll(int argc, char** argv) {
    auto& r = Registry::get();
    for (auto& [name, fn] : r.tests) {
        if (argc > 1 && name != argv[1])
            continue;
        const int before = r.failures;
        std::printf("RUN  %s\n", name.c_str());
        std::fflush(stdout);
        fn();
        std::printf("%s %s\n", r.failures == before ? "PASS" : "FAIL", name.c_str());
        std::fflush(stdout);
    }
    std::printf("%d failure(s)\n", r.failures);
    return r.failures == 0 ? 0 : 1;
}

} // namespace wintest

#define WT_CONCAT2(a, b) a##b
#define WT_CONCAT(a, b) WT_CONCAT2(a, b)
#define TEST_CASE(name)                                                                                            \
    static void name();                                                                                            \
    static ::wintest::Add WT_CONCAT(wt_add_, name)(#name, &name);                                                  \
    static void name()
#define CHECK(cond) ::wintest::check(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
#define CHECK_MSG(cond, msg) ::wintest::check(static_cast<bool>(cond), #cond, __FILE__, __LINE__, (msg))
#define TEST_MAIN                                                                                                  \
    int main(int argc, char** argv) { return ::wintest::runAll(argc, argv); }
