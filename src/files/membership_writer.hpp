// Membership files, one row per node in node order: its name and its community. The bytes are
// those of the command's Python writers (f-strings for TSV, csv.writer for CSV, json.dump with
// ensure_ascii=False for JSON), so that a file does not depend on which side wrote it. The text
// comes out in blocks of about a given size: the caller writes each one while no row of the
// whole file exists as an object.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/node_names.hpp"

namespace orvi {

enum class MembershipFormat : std::uint8_t { tsv, csv, json };

// The bytes that end a TSV field or row: a name that holds one cannot be written as TSV (CSV
// quotes it, JSON escapes it).
inline constexpr std::string_view tsv_field_breaks{"\t\n\r"};

// The first node whose name TSV cannot hold, names.size() when every one fits.
inline std::size_t first_name_tsv_cannot_hold(const NodeNames& names) {
    return names.first_holding_any(tsv_field_breaks);
}

inline std::optional<MembershipFormat> membership_format_named(std::string_view name) {
    if (name == "tsv") return MembershipFormat::tsv;
    if (name == "csv") return MembershipFormat::csv;
    if (name == "json") return MembershipFormat::json;
    return std::nullopt;
}

class MembershipWriter {
public:
    // `names` and `labels` (one per name) must outlive the writer.
    MembershipWriter(const NodeNames& names, const std::int32_t* labels, MembershipFormat format,
                     std::size_t block_bytes)
        : names_(names), labels_(labels), format_(format), block_bytes_(block_bytes) {}

    // Replaces `block` with the next rows, at least block_bytes of them unless they are the
    // last; false once everything has been handed out.
    bool next(std::string& block) {
        block.clear();
        if (done_) return false;
        // Room for the block and the row that ends it, so that the appends rarely reallocate.
        block.reserve(std::min(block_bytes_, std::size_t{64} << 20) + 256);
        if (!started_) {
            started_ = true;
            if (format_ == MembershipFormat::csv) block += "node,community\n";
            if (format_ == MembershipFormat::json) block += '{';
        }
        while (row_ < names_.size() && block.size() < block_bytes_) append_row(block, row_++);
        if (row_ == names_.size()) {
            if (format_ == MembershipFormat::json) block += "}\n";
            done_ = true;
        }
        return true;
    }

private:
    void append_row(std::string& block, std::size_t node) {
        const std::string_view name = names_.name(node, spelling_);
        switch (format_) {
            case MembershipFormat::tsv:
                block += name;
                block += '\t';
                append_label(block, labels_[node]);
                block += '\n';
                break;
            case MembershipFormat::csv:
                append_csv_field(block, name);
                block += ',';
                append_label(block, labels_[node]);
                block += '\n';
                break;
            case MembershipFormat::json:
                if (node != 0) block += ", ";
                append_json_string(block, name);
                block += ": ";
                append_label(block, labels_[node]);
                break;
        }
    }

    static void append_label(std::string& block, std::int32_t label) {
        std::array<char, 12> digits{};
        const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), label);
        block.append(digits.data(), written.ptr);
    }

    // csv.writer's QUOTE_MINIMAL with the default dialect and "\n" line ends: a field is quoted
    // when it holds the delimiter, the quote character or a line-end character, and a quote
    // inside is doubled.
    static void append_csv_field(std::string& block, std::string_view field) {
        if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
            block += field;
            return;
        }
        block += '"';
        for (const char c : field) {
            if (c == '"') block += '"';
            block += c;
        }
        block += '"';
    }

    // json.dumps(ensure_ascii=False): the two-character escapes where JSON has one, \u00XX in
    // lower-case hex for the other control characters, every other byte of the UTF-8 as it is.
    static void append_json_string(std::string& block, std::string_view text) {
        block += '"';
        std::size_t run = 0;  // the start of the bytes not yet appended, which need no escape
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
            block.append(text.data() + run, i - run);
            append_json_escape(block, byte);
            run = i + 1;
        }
        block.append(text.data() + run, text.size() - run);
        block += '"';
    }

    static void append_json_escape(std::string& block, unsigned char byte) {
        static constexpr std::string_view hex = "0123456789abcdef";
        switch (byte) {
            case '"':
                block += "\\\"";
                break;
            case '\\':
                block += "\\\\";
                break;
            case '\n':
                block += "\\n";
                break;
            case '\r':
                block += "\\r";
                break;
            case '\t':
                block += "\\t";
                break;
            case '\b':
                block += "\\b";
                break;
            case '\f':
                block += "\\f";
                break;
            default:
                block += "\\u00";
                block += hex[byte >> 4];
                block += hex[byte & 0xFU];
        }
    }

    const NodeNames& names_;
    NodeNames::Spelling spelling_{};
    const std::int32_t* labels_;
    MembershipFormat format_;
    std::size_t block_bytes_;
    std::size_t row_ = 0;
    bool started_ = false;
    bool done_ = false;
};

}  // namespace orvi
