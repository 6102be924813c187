#include "records/mobile_access.h"

namespace tessaro_lib::records {

const json::RecordSpec<AuthorizedDirectory>& json_record(const AuthorizedDirectory*) {
  using R = AuthorizedDirectory;
  static const auto spec = json::record<R>("AuthorizedDirectory").req("id", &R::id).req("path", &R::path).build();
  return spec;
}

const json::RecordSpec<Grant>& json_record(const Grant*) {
  using R = Grant;
  static const auto spec = json::record<R>("Grant")
                               .req("userId", &R::user_id)
                               .req("deviceId", &R::device_id)
                               .req("serverBaseUrl", &R::server_base_url)
                               .req("enabled", &R::enabled)
                               .opt("allowServerRelay", &R::allow_server_relay, true)
                               .req("directories", &R::directories)
                               .build();
  return spec;
}

const json::EnumSpec<MessageKind>& json_enum(const MessageKind*) {
  using E = MessageKind;
  static const json::EnumSpec<E> spec{"MessageKind",
                                      {{E::DisplayProfile, "display_profile"},
                                       {E::Hello, "hello"},
                                       {E::HelloV2, "hello_v2"},
                                       {E::Search, "search"},
                                       {E::Download, "download"},
                                       {E::DownloadReady, "download_ready"},
                                       {E::DownloadCancel, "download_cancel"},
                                       {E::DownloadComplete, "download_complete"},
                                       {E::ReadText, "read_text"}}};
  return spec;
}

}  // namespace tessaro_lib::records
