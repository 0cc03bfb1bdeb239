// Typed record stores: append one record, load them all.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "records/store_error.hpp"
#include "records/store_file.hpp"
#include "records/store_text.hpp"

namespace korvane::records {

template <class T>
Result<Unit, StoreError> append_record(const std::filesystem::path& path, const T& item) {
    std::string line = record::to_json(item);
    line.push_back('\n');
    return append_line(path, line, [](std::string_view text) -> Result<std::string, StoreError> {
        auto items = read_store_records<T>(text);
        if (!items) return Err{std::move(items).error()};
        return render_lines(items->records);
    });
}

// The records of `text`, the content of `path`: damaged lines are reported and skipped, a failure
// names the path.
template <class T>
Result<std::vector<T>, StoreError> records_of_file(const std::filesystem::path& path, std::string_view text) {
    auto read = read_store_records<T>(text);
    if (!read) return Err{at_path(path, std::move(read).error())};
    report_damaged_lines(path, read->damaged);
    return std::move(read->records);
}

// Every record of the file; none when it does not exist.
template <class T>
Result<std::vector<T>, StoreError> load_records(const std::filesystem::path& path) {
    auto text = read_store(path);
    if (!text) return Err{std::move(text).error()};
    if (!text.value()) return std::vector<T>{};
    return records_of_file<T>(path, *text.value());
}

// append_record at the path `locate` gives; returns that path.
template <class T, class Locate>
Result<std::filesystem::path, StoreError> append_to_store(Locate locate, const T& item) {
    auto path = locate();
    if (!path) return Err{std::move(path).error()};
    if (auto appended = append_record(path.value(), item); !appended) return Err{std::move(appended).error()};
    return std::move(path).value();
}

}  // namespace korvane::records
