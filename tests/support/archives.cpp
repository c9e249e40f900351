#include "support/archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace halvorne::testing {

namespace {

la_ssize_t append(struct archive*, void* out, const void* data, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
}

}  // namespace

std::string make_archive(const ArchiveSpec& spec,
                         const std::vector<std::pair<std::string, std::string>>& members) {
    struct archive* a = archive_write_new();
    std::string out;
    auto fail = [&](const char* what) {
        ADD_FAILURE() << what << ": " << (archive_error_string(a) ? archive_error_string(a) : "?");
        archive_write_free(a);
        return std::string();
    };
    if (archive_write_set_format_by_name(a, spec.format.c_str()) != ARCHIVE_OK)
        return fail("format");
    for (const std::string& f : spec.filters)
        if (archive_write_add_filter_by_name(a, f.c_str()) != ARCHIVE_OK) return fail("filter");
    for (const std::string& o : spec.options)
        if (archive_write_set_options(a, o.c_str()) != ARCHIVE_OK) return fail("option");
    if (!spec.passphrase.empty()) archive_write_set_passphrase(a, spec.passphrase.c_str());
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) return fail("open");
    for (const auto& [name, content] : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        archive_entry_set_mtime(e, 1700000000, 0);
        const bool ok = archive_write_header(a, e) == ARCHIVE_OK &&
                        (content.empty() || archive_write_data(a, content.data(), content.size()) ==
                                                static_cast<la_ssize_t>(content.size()));
        archive_entry_free(e);
        if (!ok) return fail("member");
    }
    if (archive_write_close(a) != ARCHIVE_OK) return fail("close");
    archive_write_free(a);
    return out;
}

std::string test_file_text() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS" +
           "-TEST-FILE!$H+H*";
}

}  // namespace halvorne::testing
