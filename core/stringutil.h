#ifndef STRINGUTIL_H
#define STRINGUTIL_H

#include <string>
#include <vector>

// Removes leading and trailing blanks, newlines and tabs in place (carriage
// returns stay).
void stripstr(std::string& s);
// Splits s at blanks (runs count as one) and converts each token with strtol base
// 10 (a token that does not start with a number gives 0). Clears out first.
int converttoint(std::string s, std::vector<int>& out);
// The same with strtod.
int converttodouble(std::string s, std::vector<double>& out);

#endif
