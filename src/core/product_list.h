// The lists of product ids among the build settings.
#pragma once

#include <string_view>

// Whether the id begins with one of the list's entries, which commas separate.
constexpr bool product_listed(std::string_view list, const char (&product)[16])
{
    size_t matched = 0;
    bool matching = true;
    for (char letter : list) {
        if (letter != ',') {
            matching = matching && matched < sizeof(product) && product[matched++] == letter;
            continue;
        }
        if (matching && matched != 0)
            return true;
        matched = 0;
        matching = true;
    }
    return matching && matched != 0;
}
