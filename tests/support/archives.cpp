// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "support/archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"

namespace halvorne::testing {

namespace {

// libarchive's write callback: `out` is the string given to archive_write_open. Returning n
// reports the whole buffer as taken; a smaller count would mean a partial write.
la_ssize_t append(struct archive*, void* out, const void* data, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
}

// Deflate written bit by bit: values least significant bit first, Huffman codes most
// significant bit first.
class Bits {
  public:
    // The two orders differ for the same value: put(6, 3) writes the bits 0, 1, 1, while code(6,
    // 3) writes 1, 1, 0.
    void put(uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            push((v >> i) & 1);
    }
    void code(uint32_t c, int n) {
        for (int i = n - 1; i >= 0; --i)
            push((c >> i) & 1);
    }
    std::string bytes() const { return out_; }
    bool aligned() const { return used_ == 0; }

  private:
    void push(uint32_t bit) {
        // A new byte starts when the last one is full, and bits fill it from the lowest position
        // up. used_ is back at 0 after each eighth bit, which is what aligned() tests.
        if (used_ == 0) out_.push_back(0);
        out_.back() = static_cast<char>(out_.back() | (bit << used_));
        used_ = (used_ + 1) % 8;
    }
    std::string out_;
    int used_ = 0;
};

// The quine is made of five-byte instructions, so that "repeat the last n bytes" repeats whole
// instructions. L(n): a stored block, whose n bytes follow. R(n): a fixed-code block copying the
// last n bytes, padded to 40 bits with empty blocks. Only the lengths 20, 65 and 258 fit in 40
// bits; the zip's headers are sized to need just those.
std::string stored(uint16_t n) {
    // The header is a zero byte (not final, type stored), then the length and its complement, low
    // byte first. For n = 20 that is 00 14 00 EB FF.
    const uint16_t inverse = static_cast<uint16_t>(~n);
    return std::string{'\0', static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                       static_cast<char>(inverse & 0xFF), static_cast<char>(inverse >> 8)};
}

std::string repeat(unsigned n, bool final) {
    struct Copy {
        unsigned length_symbol, length_extra, length_bits, distance_code, distance_extra,
            distance_bits;
    };
    struct Shape {
        std::vector<Copy> copies;
        int empty_blocks;
    };
    Shape shape;
    // Symbol 264 is length 10, and distance symbol 8 starts at 17, so 3 extra makes 20. Bits: 3
    // for the block header, twice 7 + 5 + 3 for the copies and 7 for the end, 40 in all.
    if (n == 20) shape = {{{264, 0, 0, 8, 3, 3}, {264, 0, 0, 8, 3, 3}}, 0};  // 10 + 10, at 20
    // Symbol 276 starts at 59, plus 6 is 65; distance symbol 12 starts at 65. The block takes 3 +
    // 7 + 3 + 5 + 5 + 7 = 30 bits, and one empty block adds the missing 10.
    if (n == 65) shape = {{{276, 6, 3, 12, 0, 5}}, 1};
    // Symbol 285 is length 258, and distance symbol 16 starts at 257, plus 1 is 258. The 8-bit
    // code and 7 extra distance bits again give 30 bits, plus 10 for the empty block.
    if (n == 258) shape = {{{285, 0, 0, 16, 1, 7}}, 1};
    EXPECT_FALSE(shape.copies.empty()) << n;
    Bits b;
    // Only the last block may carry the final flag, so when an empty block follows, the flag goes
    // there instead.
    b.put(final && shape.empty_blocks == 0, 1);
    b.put(1, 2);  // fixed codes
    for (const Copy& c : shape.copies) {
        // In the fixed code, symbols 256 to 279 have 7-bit codes counting from 0, and those from
        // 280 have 8-bit codes counting from 0xC0: 285 becomes 0xC5.
        if (c.length_symbol < 280)
            b.code(c.length_symbol - 256, 7);
        else
            b.code(0xC0 + c.length_symbol - 280, 8);
        b.put(c.length_extra, static_cast<int>(c.length_bits));
        b.code(c.distance_code, 5);
        b.put(c.distance_extra, static_cast<int>(c.distance_bits));
    }
    b.code(0, 7);  // end of block
    for (int i = 0; i < shape.empty_blocks; ++i) {
        b.put(final && i + 1 == shape.empty_blocks, 1);
        b.put(1, 2);
        b.code(0, 7);
    }
    EXPECT_TRUE(b.aligned() && b.bytes().size() == 5) << n;
    return b.bytes();
}

// Deflate data that inflates to prefix + itself + suffix.
std::string quine(const std::string& prefix, const std::string& suffix) {
    // The 5 added is one more instruction, copied along with the text. L(p) puts out the prefix
    // and the L(p) after it, and R(p) then repeats both. The zip's 60-byte prefix gives p = 65 and
    // its 253-byte suffix s = 258, two lengths repeat() can encode.
    const unsigned p = static_cast<unsigned>(prefix.size()) + 5;
    const unsigned s = static_cast<unsigned>(suffix.size()) + 5;
    const auto L = [](unsigned n) { return stored(static_cast<uint16_t>(n)); };
    const auto R = [](unsigned n) { return repeat(n, false); };
    // The output has to run one prefix ahead of the instructions that make it. In the middle,
    // L(20) puts out the next four instructions and R(20) repeats them, until the output catches
    // up. At the end L(s) puts out the final repeat and the suffix, and that repeat, run as the
    // last block, yields both once more. Changing the order or size of one instruction breaks the
    // self-copy.
    return L(p) + prefix + L(p) + R(p) + L(5) + R(p) + L(5) + L(5) + L(20) + R(p) + L(5) + L(5) +
           L(20) + R(20) + L(20) + R(20) + L(20) + R(20) + L(20) + R(20) + L(20) + R(20) + L(0) +
           L(0) + L(s) + R(20) + L(0) + L(0) + L(s) + repeat(s, true) + suffix + repeat(s, true);
}

uint32_t crc32_of(const std::string& data) {
    uint32_t crc = 0xFFFFFFFF;
    for (const char ch : data) {
        crc ^= static_cast<uint8_t>(ch);
        // The subtraction gives a mask of all ones when the lowest bit is set and zero otherwise,
        // so the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// Low byte first: 0x04034b50 in 4 bytes comes out as 50 4B 03 04, the "PK" mark of a zip header.
void le(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string make_self_containing_zip() {
    // 2 + 24 + 4 = 30 characters, which with the 30 fixed bytes of a local header make 60.
    const std::string name = "r/" + std::string(24, 'r') + ".zip";  // local header: 60 bytes
    // 258 - 5 - (46 + 30 + 22) = 155 bytes of comment, which pad the central directory and end
    // record to 253.
    const size_t comment = 258 - 5 - (46 + name.size() + 22);       // central part: 253 bytes
    // The size of the quine depends on the lengths of prefix and suffix, not on their bytes, so
    // spaces can stand in. This gives the sizes that the real headers must state before those
    // headers exist.
    const size_t deflated = quine(std::string(60, ' '), std::string(253, ' ')).size();
    const size_t total = 60 + deflated + 253;
    auto file_with = [&](uint32_t crc) {
        std::string local, central;
        le(local, 0x04034b50, 4);
        le(central, 0x02014b50, 4);
        le(central, 20, 2);  // made by
        // Both headers hold these fields in the same order. The unpacked size is the size of the
        // whole zip, since the member is the zip itself.
        for (std::string* h : {&local, &central}) {
            le(*h, 20, 2);    // version needed
            le(*h, 0, 2);     // flags
            le(*h, 8, 2);     // deflate
            le(*h, 0, 2);     // time
            le(*h, 0x21, 2);  // date
            le(*h, crc, 4);
            le(*h, static_cast<uint32_t>(deflated), 4);
            le(*h, static_cast<uint32_t>(total), 4);
            le(*h, static_cast<uint32_t>(name.size()), 2);
            le(*h, 0, 2);  // extra field
        }
        central.append(14, '\0');  // comment, disk, attributes, offset 0
        local += name;
        central += name;
        std::string end;
        le(end, 0x06054b50, 4);
        le(end, 0, 4);  // disks
        le(end, 1, 2);
        le(end, 1, 2);
        le(end, static_cast<uint32_t>(central.size()), 4);
        le(end, static_cast<uint32_t>(60 + deflated), 4);
        le(end, static_cast<uint32_t>(comment), 2);
        const std::string suffix = central + end + std::string(comment, ' ');
        // The deflate data unpacks to local + itself + suffix, which is exactly the string
        // returned here.
        return local + quine(local, suffix) + suffix;
    };
    // The file holds its own CRC-32, which is affine in it over GF(2): solve crc = A crc ^ b.
    const uint32_t b = crc32_of(file_with(0));
    std::array<uint32_t, 32> rows{};  // rows of (A ^ I | b), one per bit of the CRC
    for (int j = 0; j < 32; ++j) {
        // Flipping one input bit gives column j of A once b is removed. The last XOR adds the
        // identity, because crc = A crc ^ b is the same as (A ^ I) crc = b.
        const uint32_t column = crc32_of(file_with(1u << j)) ^ b ^ (1u << j);
        // The columns are turned into rows here: bit i of column j becomes bit j of row i.
        for (int i = 0; i < 32; ++i)
            if ((column >> i) & 1) rows[i] |= 1u << j;
    }
    std::array<bool, 32> rhs{};
    for (int i = 0; i < 32; ++i)
        rhs[i] = (b >> i) & 1;
    std::array<int, 32> pivot_of_row{};
    int rank = 0;
    for (int c = 0; c < 32 && rank < 32; ++c) {
        int r = rank;
        while (r < 32 && !((rows[r] >> c) & 1))
            ++r;
        // A column without a pivot is skipped and takes no row; its bit stays 0 in the solution.
        if (r == 32) continue;
        std::swap(rows[r], rows[rank]);
        std::swap(rhs[r], rhs[rank]);
        // The pivot column is cleared above as well as below, so the solution can be read straight
        // from the right-hand sides without back substitution.
        for (int i = 0; i < 32; ++i)
            if (i != rank && ((rows[i] >> c) & 1)) {
                rows[i] ^= rows[rank];
                rhs[i] = rhs[i] != rhs[rank];
            }
        pivot_of_row[rank++] = c;
    }
    uint32_t crc = 0;
    for (int i = 0; i < rank; ++i)
        if (rhs[i]) crc |= 1u << pivot_of_row[i];
    std::string zip = file_with(crc);
    // The system may have no solution, for instance when the rank is below 32, so the result is
    // checked against the finished file.
    EXPECT_EQ(crc32_of(zip), crc) << "no fixed point for the CRC";
    return zip;
}

std::string make_rar(const std::vector<std::pair<std::string, std::string>>& members) {
    // Each block: CRC-16 (the low half of the CRC-32 of what follows it), type, flags, size.
    auto block = [](uint8_t type, uint16_t flags, const std::string& fields) {
        std::string body;
        body.push_back(static_cast<char>(type));
        le(body, flags, 2);
        // The size counts the whole header, its own CRC included: 2 + 1 + 2 + 2 = 7 bytes plus the
        // fields. The archive header below, with 6 bytes of fields, states 13.
        le(body, static_cast<uint32_t>(2 + 1 + 2 + 2 + fields.size()), 2);
        body += fields;
        std::string out;
        le(out, crc32_of(body) & 0xFFFF, 2);
        return out + body;
    };
    std::string rar = "Rar!\x1A\x07";
    // Pushed separately, because a string built from a literal ends at the first zero byte.
    rar.push_back('\0');
    rar += block(0x73, 0, std::string(6, '\0'));
    for (const auto& [name, content] : members) {
        std::string fields;
        le(fields, static_cast<uint32_t>(content.size()), 4);  // packed
        le(fields, static_cast<uint32_t>(content.size()), 4);  // unpacked
        fields.push_back(3);                                   // made on Unix
        le(fields, crc32_of(content), 4);
        le(fields, 0x5A210000, 4);  // 2025-01-01, DOS time
        fields.push_back(20);       // version needed
        fields.push_back(0x30);     // stored
        le(fields, static_cast<uint32_t>(name.size()), 2);
        le(fields, 0100644, 4);
        fields += name;
        // The content stays outside the block, so neither the header's size nor its CRC covers it;
        // it has its own CRC-32 among the fields.
        rar += block(0x74, 0x8000, fields) + content;  // 0x8000: data follows the header
    }
    return rar + block(0x7B, 0x4000, "");
}

std::string make_cab(const std::vector<std::pair<std::string, std::string>>& members,
                     std::string& why_not) {
    // The shell's exit status tells whether gcab can be found, so a caller can skip its test with
    // the reason instead of failing.
    if (std::system("command -v gcab >/dev/null 2>&1") != 0) {
        why_not = "gcab is not installed";
        return "";
    }
    TempDir dir;
    // The shell enters the directory first, so that the members can be given by their bare names.
    std::string command = "cd '" + dir.path().native() + "' && gcab -c -z out.cab";
    for (const auto& [name, content] : members) {
        write_file(dir / name, content);
        command += " '" + name + "'";
    }
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        why_not = "gcab failed";
        return "";
    }
    // The cabinet is read into the returned string before `dir` goes out of scope and takes the
    // file with it.
    std::ifstream in(dir / "out.cab", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string make_archive(const ArchiveSpec& spec,
                         const std::vector<std::pair<std::string, std::string>>& members) {
    struct archive* a = archive_write_new();
    std::string out;
    auto fail = [&](const char* what) {
        // The error text belongs to the archive object, so it is reported before the object is
        // freed.
        ADD_FAILURE() << what << ": " << (archive_error_string(a) ? archive_error_string(a) : "?");
        archive_write_free(a);
        return std::string();
    };
    if (archive_write_set_format_by_name(a, spec.format.c_str()) != ARCHIVE_OK)
        return fail("format");
    for (const std::string& f : spec.filters)
        if (archive_write_add_filter_by_name(a, f.c_str()) != ARCHIVE_OK) return fail("filter");
    // Options are handed to the format and filters already chosen, so they come after both and
    // before the archive is opened.
    for (const std::string& o : spec.options)
        if (archive_write_set_options(a, o.c_str()) != ARCHIVE_OK) return fail("option");
    if (!spec.passphrase.empty()) archive_write_set_passphrase(a, spec.passphrase.c_str());
    // 1 turns off the padding of the last block, so the string ends where the archive does.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) return fail("open");
    for (const auto& [name, content] : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        archive_entry_set_mtime(e, 1700000000, 0);
        // The header goes first and already states the size, and the data must then be taken in
        // full. An empty member has nothing to write. The entry is freed before the result is
        // looked at, so a failure does not leak it.
        const bool ok = archive_write_header(a, e) == ARCHIVE_OK &&
                        (content.empty() || archive_write_data(a, content.data(), content.size()) ==
                                                static_cast<la_ssize_t>(content.size()));
        archive_entry_free(e);
        if (!ok) return fail("member");
    }
    // Closing writes what is still buffered and the archive's ending through append(), so `out` is
    // complete only after this.
    if (archive_write_close(a) != ARCHIVE_OK) return fail("close");
    archive_write_free(a);
    return out;
}

std::string test_file_text() {
    // The doubled backslash is one byte in the text, so the parts are 28, 24 and 16 bytes long, 68
    // together.
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS" +
           "-TEST-FILE!$H+H*";
}

}  // namespace halvorne::testing
