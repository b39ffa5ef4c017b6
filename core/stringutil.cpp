/*
 * Trims strings in place and parses space-separated numbers; both converters split with
 * split_blanks and replace the output vector's old contents.
 */
#include "stringutil.h"

#include <cstdlib>

void stripstr(std::string& s)
{
    const char* ws = " \n\t";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string::npos) {
        s.clear();
        return;
    }
    const auto last = s.find_last_not_of(ws);
    // Both ends are inclusive, hence the + 1: " ab " has first 1, last 2, length 2.
    s = s.substr(first, last - first + 1);
}

static std::vector<std::string> split_blanks(const std::string& s)
{
    std::vector<std::string> tokens;
    std::string::size_type pos = 0;
    while (pos < s.size()) {
        while (pos < s.size() && s[pos] == ' ')
            pos++;
        // Reached after trailing spaces; without it an empty token would be added.
        if (pos >= s.size())
            break;
        auto end = s.find(' ', pos);
        if (end == std::string::npos)
            end = s.size();
        tokens.push_back(s.substr(pos, end - pos));
        pos = end;
    }
    return tokens;
}

int converttoint(std::string s, std::vector<int>& out)
{
    out.clear();
    // Unparsable tokens still add an entry: "3.7" gives 3, "abc" gives 0.
    for (const auto& t : split_blanks(s))
        out.push_back((int)std::strtol(t.c_str(), nullptr, 10));
    return 0;
}

int converttodouble(std::string s, std::vector<double>& out)
{
    out.clear();
    for (const auto& t : split_blanks(s))
        out.push_back(std::strtod(t.c_str(), nullptr));
    return 0;
}
