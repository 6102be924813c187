/*
 * Builds the JSON messages and the display strings that go to a paired phone. Record tables name
 * the fields, and the two message writers wrap or extend the serialised record with a "type" key,
 * keeping the keys sorted at each level. The two remaining helpers are pure string functions: one
 * numbers search results across pages, the other shortens a directory path to a label.
 */
#include "records/phone.h"

namespace tessaro_lib::records {

const json::RecordSpec<TextReadPage>& json_record(const TextReadPage*) {
  using R = TextReadPage;
  static const auto spec = json::record<R>("TextReadPage")
                               .req("request_id", &R::request_id)
                               .req("result_id", &R::result_id)
                               .req("offset", &R::offset)
                               .req("next_offset", &R::next_offset)
                               .req("total_bytes", &R::total_bytes)
                               .req("version", &R::version)
                               .req("text", &R::text)
                               .build();
  return spec;
}

std::string write_text_page_message(const TextReadPage& page) {
  // The envelope is written by hand, which keeps it sorted because "data" precedes "type"; only
  // the page inside needs sorting. A further key must be inserted at its sorted place.
  return "{\"data\":" + json::write_sorted(page) + ",\"type\":\"text\"}";
}

const json::RecordSpec<DownloadOffer>& json_record(const DownloadOffer*) {
  using R = DownloadOffer;
  static const auto spec = json::record<R>("DownloadOffer")
                               .req("transfer_id", &R::transfer_id)
                               .req("display_filename", &R::display_filename)
                               .req("size", &R::size)
                               .req("mime_type", &R::mime_type)
                               .build();
  return spec;
}

std::string write_download_offer_message(const DownloadOffer& offer) {
  std::string compact = json::write(offer);
  // Removes the closing brace. The comma added next is valid only because the record has written
  // at least one field before it.
  compact.pop_back();  // reopen the object to add its message type
  compact += ",\"type\":\"download_accepted\"}";
  // The type was appended last, so the whole object is sorted again instead of relying on the
  // field order of the table.
  return json::sort_keys(compact);
}

const json::RecordSpec<MobileSearchResultItem>& json_record(const MobileSearchResultItem*) {
  using R = MobileSearchResultItem;
  static const auto spec = json::record<R>("MobileSearchResultItem")
                               .req("result_id", &R::result_id)
                               .req("filename", &R::filename)
                               .req("file_type", &R::file_type)
                               .req("size", &R::size)
                               .req("modified_at", &R::modified_at)
                               .req("directory", &R::directory)
                               .req("relative_path", &R::relative_path)
                               .req("snippet", &R::snippet)
                               .req("download_ref", &R::download_ref)
                               .req("download_error", &R::download_error)
                               .build();
  return spec;
}

std::string mobile_result_id(std::string_view request_id, std::int64_t page, std::int64_t position) {
  // Pages count from 1. Page 3 with position 4 gives (3 - 1) * 20 + 4 = 44, so numbering runs on
  // from page to page as long as positions stay within one page size. Page 0 would give a negative
  // offset.
  const std::int64_t offset = (page - 1) * kMobileSearchPageSize;
  return std::string(request_id) + ":" + std::to_string(offset + position);
}

std::string granted_directory_label(std::size_t one_based_position, std::string_view path) {
  // "/" is the only separator here: a backslash is part of a name.
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing separators are gone by now, so "/srv/docs//" yields "docs", while "/" has become
  // empty and yields the position alone. "C:/" is reduced to "C:" and caught by the drive test.
  std::size_t cut = path.rfind('/');
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  const bool drive = last.size() == 2 && last[1] == ':' &&
                     ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'));
  std::string label = std::to_string(one_based_position);
  if (last.empty() || drive) return label;
  // The two escaped bytes are the UTF-8 form of the middle dot.
  return label + " \xC2\xB7 " + std::string(last);
}

}  // namespace tessaro_lib::records
