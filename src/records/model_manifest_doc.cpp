// The built-in OCR model package manifest.
//
// The published files of this package are not on the build machine, so their digests (and the
// download addresses) are not recorded here: each is the marker kUnrecordedDigest, which never
// equals a SHA-256 text, so verifying any model file against this manifest fails until the real
// digests of the shipped files are filled in.
#include "records/ocr.h"

namespace tessaro_lib::records {

std::string_view builtin_model_manifest_json() {
  static constexpr std::string_view doc = R"json({
  "package_version": "rapidocr-3.9.2-ppocrv6-small",
  "license": "Apache-2.0",
  "source": "unrecorded",
  "files": [
    {
      "name": "det.onnx",
      "url": "unrecorded",
      "sha256": "unrecorded"
    },
    {
      "name": "rec.onnx",
      "url": "unrecorded",
      "sha256": "unrecorded"
    },
    {
      "name": "dict.txt",
      "url": "unrecorded",
      "sha256": "unrecorded"
    }
  ]
}
)json";
  return doc;
}

support::Result<ModelManifest> read_builtin_model_manifest() { return read_model_manifest(builtin_model_manifest_json()); }

}  // namespace tessaro_lib::records
