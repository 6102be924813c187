// Which image format a buffer holds, told from its first bytes without decoding it.
#pragma once

#include <optional>
#include <string_view>

namespace tessaro_lib::image_format {

// Callers index tables by this order.
enum class ImageFormat { Jpeg, Png, Gif, Webp, Bmp, Ico, Avif, Svg };

std::optional<ImageFormat> sniff(std::string_view bytes);
// The text test: valid UTF-8, optional marks and white space, then "<svg" (or an XML
// declaration followed by "<svg").
bool sniff_svg(std::string_view bytes);

}  // namespace tessaro_lib::image_format
