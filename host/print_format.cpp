/*
 * Expands a small printf-like format in one pass, handing out the values from left to right. Only
 * %s, %c, %i and %d use one up, and surplus values are ignored.
 */
#include "host/print_format.h"

namespace torvel {

std::string format_print(std::string_view format, std::initializer_list<PrintValue> values) {
    std::string out;
    const PrintValue* next = values.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        char directive = format[++i];
        if (directive == '%') {
            out += '%';
            continue;
        }
        if (directive != 's' && directive != 'c' && directive != 'i' && directive != 'd') {
            out += '%';
            out += directive;
            continue;
        }
        // The directive vanishes: "%s-%s" with only "a" gives "a-".
        if (next == values.end()) continue;
        const PrintValue& value = *next++;
        // %s also accepts a number and prints it in decimal, while %c keeps the low byte: 321
        // gives 65, "A".
        if (directive == 's')
            out += value.kind == PrintValue::Kind::Text ? std::string(value.text)
                                                        : std::to_string(value.number);
        else if (directive == 'c')
            out += static_cast<char>(value.number & 0xFF);
        else
            out += std::to_string(value.number);
    }
    return out;
}

}  // namespace torvel
