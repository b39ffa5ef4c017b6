#ifndef STDOUT_DEATH_H
#define STDOUT_DEATH_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>

// Fatal data errors print their message on standard output and end the process
// with status 1. Death tests only see standard error, so the dying child sends
// its standard output there first.
#define EXPECT_FATAL_STDOUT(statement, regex)                        \
    EXPECT_EXIT(                                                      \
        {                                                             \
            std::cout.flush();                                        \
            dup2(STDERR_FILENO, STDOUT_FILENO);                       \
            statement;                                                \
        },                                                            \
        ::testing::ExitedWithCode(1), regex)

// Runs f and returns what it wrote on standard output.
inline std::string captured_stdout(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

#endif
