#include "ptx_text.h"

#include <cctype>

namespace cudasim {

namespace {

// Reads the directive's operand: the text after `directive` up to the end of
// its line, with surrounding blanks removed.
std::optional<std::string_view> directive_operand(std::string_view text, std::string_view directive) {
    size_t at = 0;
    while ((at = text.find(directive, at)) != std::string_view::npos) {
        const bool line_start = at == 0 || text[at - 1] == '\n' || text[at - 1] == ' ' || text[at - 1] == '\t';
        const size_t end = at + directive.size();
        if (line_start && end < text.size() && (text[end] == ' ' || text[end] == '\t')) {
            size_t eol = text.find_first_of("\r\n", end);
            if (eol == std::string_view::npos) eol = text.size();
            std::string_view operand = text.substr(end, eol - end);
            while (!operand.empty() && std::isspace(static_cast<unsigned char>(operand.front())))
                operand.remove_prefix(1);
            while (!operand.empty() && std::isspace(static_cast<unsigned char>(operand.back())))
                operand.remove_suffix(1);
            return operand;
        }
        at = end;
    }
    return std::nullopt;
}

bool read_number(std::string_view& text, int& out) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return false;
    out = 0;
    while (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front()))) {
        out = out * 10 + (text.front() - '0');
        if (out > 100000) return false;
        text.remove_prefix(1);
    }
    return true;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

void skip_blanks(std::string_view& text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
}

// ".param .u64 name" -> 8; the type suffix gives the width in bits.
std::optional<uint8_t> parameter_width(std::string_view declaration) {
    skip_blanks(declaration);
    if (declaration.substr(0, 6) != ".param") return std::nullopt;
    declaration.remove_prefix(6);
    skip_blanks(declaration);
    if (declaration.size() < 3 || declaration[0] != '.') return std::nullopt;
    const char kind = declaration[1];
    if (kind != 'u' && kind != 's' && kind != 'b' && kind != 'f') return std::nullopt;
    declaration.remove_prefix(2);
    int bits = 0;
    if (!read_number(declaration, bits) || (bits != 8 && bits != 16 && bits != 32 && bits != 64)) return std::nullopt;
    return static_cast<uint8_t>(bits / 8);
}

}  // namespace

std::optional<PtxText> parse_ptx(std::string_view text) {
    PtxText ptx;
    auto version = directive_operand(text, ".version");
    auto target = directive_operand(text, ".target");
    if (!version || !target) return std::nullopt;
    if (!read_number(*version, ptx.version_major) || version->empty() || version->front() != '.') return std::nullopt;
    version->remove_prefix(1);
    if (!read_number(*version, ptx.version_minor)) return std::nullopt;
    if (target->substr(0, 3) != "sm_") return std::nullopt;
    target->remove_prefix(3);
    if (!read_number(*target, ptx.target_sm)) return std::nullopt;
    if (auto address = directive_operand(text, ".address_size")) {
        if (!read_number(*address, ptx.address_size)) return std::nullopt;
    }

    size_t at = 0;
    while ((at = text.find(".entry", at)) != std::string_view::npos) {
        std::string_view rest = text.substr(at + 6);
        at += 6;
        if (rest.empty() || !std::isspace(static_cast<unsigned char>(rest.front()))) continue;
        skip_blanks(rest);
        size_t name_length = 0;
        while (name_length < rest.size() && is_name_char(rest[name_length])) ++name_length;
        if (name_length == 0) return std::nullopt;
        PtxEntry entry{std::string(rest.substr(0, name_length)), {}};
        rest.remove_prefix(name_length);
        skip_blanks(rest);
        if (!rest.empty() && rest.front() == '(') {
            const size_t close = rest.find(')');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view list = rest.substr(1, close - 1);
            skip_blanks(list);
            while (!list.empty()) {
                size_t comma = list.find(',');
                std::string_view declaration = list.substr(0, comma);
                auto width = parameter_width(declaration);
                if (!width) return std::nullopt;
                entry.parameter_bytes.push_back(*width);
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        }
        ptx.entries.push_back(std::move(entry));
    }
    return ptx;
}

}  // namespace cudasim
