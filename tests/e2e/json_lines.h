// Reading back what velquor-cli writes: text split into its non-empty lines, and
// JSON Lines through a real JSON parser (a line it refuses fails the test).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <vector>

inline std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            out.push_back(line);
        start = end + 1;
    }
    return out;
}

inline std::vector<nlohmann::json> JsonLines(const std::string &text)
{
    std::vector<nlohmann::json> out;
    for (const std::string &line : Lines(text)) {
        try {
            out.push_back(nlohmann::json::parse(line));
        } catch (const std::exception &e) {
            ADD_FAILURE() << "not JSON: " << line << " (" << e.what() << ")";
        }
    }
    return out;
}
