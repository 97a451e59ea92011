// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"

namespace tarnwick::test {

// Resets the fake world before each test.
class FakeWorldTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

// Runs `body` and returns what it wrote to standard error when it ended with
// the fatal-error report; fails the test when it returned instead.
template <class Body>
std::string fatal_report(Body&& body) {
    try {
        body();
    } catch (const fake::FailFast&) {
        return fake::world().stderr_text;
    }
    ADD_FAILURE() << "expected the run to end with the fatal-error report";
    return {};
}

// The first line of a report: "thread 'main' panicked at '<message>', <location>".
inline std::string panic_line(const std::string& message, const std::string& location) {
    return "thread 'main' panicked at '" + message + "', " + location + "\n";
}

inline std::string utf8(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) out += static_cast<char>(c);
        else out += "?";
    }
    return out;
}

}  // namespace tarnwick::test
