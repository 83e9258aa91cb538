#include "radio/relay_type.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

struct TypeCase {
  const char* upstream;
  const char* finalUrl;
  const char* sent;
};

TEST(RelayContentType, OneAudioTypeOrTheAddressSuffix) {
  const TypeCase cases[] = {
      // A station that names more than one type, or anything but a single audio type, gets the
      // address rule: the reply must never be rendered as a page.
      {"audio/mpeg, text/html", "http://radio.test/live", "application/octet-stream"},
      {"audio/mpeg, text/html", "http://radio.test/live.mp3", "audio/mpeg"},
      {"audio/mpeg text/html", "http://radio.test/live", "application/octet-stream"},
      {"audio/mpeg,text/html", "http://radio.test/live", "application/octet-stream"},
      {"audio/<script>", "http://radio.test/live", "application/octet-stream"},
      {"audio/", "http://radio.test/live.ogg", "audio/ogg"},
      {"audio/mpeg/html", "http://radio.test/live", "application/octet-stream"},
      {"audio/mp\"eg", "http://radio.test/live", "application/octet-stream"},
      {"audio/mp\x01eg", "http://radio.test/live", "application/octet-stream"},
      {"text/html; x=audio/mpeg", "http://radio.test/live", "application/octet-stream"},
      {"application/ogg, text/html", "http://radio.test/live", "application/octet-stream"},
      {"text/html", "http://radio.test/live.aacp", "audio/aac"},
      // One audio type, with or without parameters, in any case, white space around it.
      {"audio/mpeg", "http://radio.test/live", "audio/mpeg"},
      {"audio/aacp; rate=1", "http://radio.test/live", "audio/aacp"},
      {"Audio/MPEG; charset=utf-8", "http://radio.test/live", "audio/mpeg"},
      {" \taudio/aacp ", "http://radio.test/live", "audio/aacp"},
      {"audio/x-scpls", "http://radio.test/live", "audio/x-scpls"},
      {"audio/vnd.rn-realaudio", "http://radio.test/live", "audio/vnd.rn-realaudio"},
      {"audio/!#$%&'*+-.^_`|~9", "http://radio.test/live", "audio/!#$%&'*+-.^_`|~9"},
      {"application/ogg", "http://radio.test/live", "application/ogg"},
      {"APPLICATION/OGG;codecs=opus", "http://radio.test/live", "application/ogg"},
      // No usable type: the suffix of the final path, in any case.
      {"", "http://radio.test/song.Mp3", "audio/mpeg"},
      {"", "http://radio.test/live.AAC", "audio/aac"},
      {"", "http://radio.test/a.opus?x=.mp3", "audio/ogg"},
      {"video/mp4", "http://radio.test/a.flac", "application/octet-stream"},
      {"", "not a url.mp3", "application/octet-stream"},
  };
  for (const TypeCase& c : cases) {
    EXPECT_EQ(relayContentType(c.upstream, c.finalUrl), c.sent)
        << "\"" << c.upstream << "\" " << c.finalUrl;
  }
}

}  // namespace
}  // namespace quillon
