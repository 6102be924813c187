// Records sent to a paired phone over the data channel: text pages, download offers and search
// result items.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/json.h"

namespace tessaro_lib::records {

namespace json = support::json;

struct TextReadPage {
  std::string request_id;
  std::string result_id;
  std::uint64_t offset = 0;
  std::uint64_t next_offset = 0;
  std::uint64_t total_bytes = 0;
  std::string version;
  std::string text;
};
const json::RecordSpec<TextReadPage>& json_record(const TextReadPage*);
// {"data":{...page, keys sorted...},"type":"text"}
std::string write_text_page_message(const TextReadPage& page);

struct DownloadOffer {
  std::string transfer_id;
  std::string display_filename;
  std::uint64_t size = 0;
  std::string mime_type;
};
const json::RecordSpec<DownloadOffer>& json_record(const DownloadOffer*);
// The offer with "type":"download_accepted", keys sorted.
std::string write_download_offer_message(const DownloadOffer& offer);

struct MobileSearchResultItem {
  std::string result_id;
  std::string filename;
  std::string file_type;
  std::int64_t size = 0;
  std::int64_t modified_at = 0;
  std::string directory;
  std::string relative_path;
  std::optional<std::string> snippet;
  std::optional<std::string> download_ref;
  std::optional<std::string> download_error;
};
const json::RecordSpec<MobileSearchResultItem>& json_record(const MobileSearchResultItem*);

inline constexpr std::uint64_t kMobileDownloadMaxBytes = 52'428'800;
inline constexpr std::int64_t kMobileSearchPageSize = 20;

// "{request_id}:{(page-1)*20 + position}".
std::string mobile_result_id(std::string_view request_id, std::int64_t page, std::int64_t position);
// The label of a granted directory: "{position} · {last component}", or the position alone when
// the last component is empty or a drive such as "C:".
std::string granted_directory_label(std::size_t one_based_position, std::string_view directory_path);

}  // namespace tessaro_lib::records
