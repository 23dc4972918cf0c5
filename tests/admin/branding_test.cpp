// The portal's pictures: checked by their bytes, stored under a fixed name,
// named in the configuration, served to phones, removed.
#include "admin/branding.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "admin_fixture.h"

namespace quenlark::testing {
namespace {

// The explicit length makes each of these strings take its bytes by count instead of stopping at a
// NUL. kWebp needs it: the literal has NULs after \x10, so without the 16 it would end after five
// bytes and never reach WEBP.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif";
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);

TEST(BrandingImages, TypeComesFromTheBytes) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> type;
  };
  for (const Case& c : {
           Case{kPng, "image/png"},
           Case{kJpeg, "image/jpeg"},
           Case{kWebp, "image/webp"},
           Case{"<svg onload=alert(1)>", std::nullopt},
           Case{"GIF89a", std::nullopt},
           Case{"RIFF\x10\0\0\0WAVE", std::nullopt},
           Case{"\x89PN", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(admin::SniffImageType(c.bytes), c.type) << c.bytes;
  }
}

TEST(BrandingImages, SizeIsCappedAndTheNameIsFixed) {
  TempDir dir;
  const std::string target = dir.Path("branding");
  // The string is 21 bytes over the cap: 8 of signature, 13 of text, then a full cap of 'x'. It
  // begins as a valid PNG, so size alone is the reason for refusal.
  std::string big = kPng + std::string(admin::kMaxBrandingBytes, 'x');
  auto refused = admin::StoreBrandingImage(target, "logo", big);
  EXPECT_EQ(refused.error().message(), "image must be at most 512 KB");
  EXPECT_TRUE(refused.error().Is(ErrorKind::kInvalid)) << "the upload answers by the kind";
  EXPECT_FALSE(std::filesystem::exists(target + "/logo"));
  // Cutting to exactly the cap keeps the PNG signature at the front and shows that the limit
  // itself is allowed.
  big.resize(admin::kMaxBrandingBytes);
  ASSERT_TRUE(admin::StoreBrandingImage(target, "logo", big));
  EXPECT_EQ(TempDir::Read(target + "/logo"), big);
  // Both calls use the same name, so the difference can only come from the bytes. A browser
  // holding the old picture then sees a new address and fetches again.
  EXPECT_NE(admin::BrandingURL("logo", kPng), admin::BrandingURL("logo", kJpeg)) << "a new picture, a new address";
  EXPECT_TRUE(admin::BrandingURL("logo", kPng).starts_with("/branding/logo?v="));
}

class BrandingApiTest : public AdminApiTest {};

TEST_F(BrandingApiTest, UploadServeAndRemove) {
  auto refused = Call("POST", "/api/admin/branding/logo", "<svg onload=alert(1)>");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "image must be a PNG, JPEG or WebP picture");
  // Decoded and joined to data/branding, this name would lead to data/quenlark.db. The status may
  // be anything but 200, so the check on the disk below is what settles it.
  EXPECT_NE(Call("POST", "/api/admin/branding/..%2Fquenlark.db", kPng).status, 200);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("data/quenlark.db"))) << "no picture is written by a client's name";
  EXPECT_EQ(Call("POST", "/api/admin/branding/icon", kPng).error(), "unknown picture");
  EXPECT_EQ(Anon("POST", "/api/admin/branding/logo", kPng).status, 401) << "only the owner uploads";

  auto stored = Call("POST", "/api/admin/branding/logo", kPng);
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string url = stored.json()["url"];
  EXPECT_EQ(config->Snapshot().Portal.Logo, url);
  EXPECT_EQ(Call("GET", "/api/admin/settings").json()["portal_logo"], url);
  EXPECT_EQ(TempDir::Read(dir.Path("data/branding/logo")), kPng);

  auto served = Anon("GET", url);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, kPng);
  EXPECT_EQ(served.header("Content-Type"), "image/png");
  // Nothing has been uploaded under this name yet. The same request succeeds after the next
  // upload.
  EXPECT_EQ(Anon("GET", "/branding/background").status, 404);

  ASSERT_TRUE(Call("POST", "/api/admin/branding/background", kWebp).status == 200);
  EXPECT_EQ(Anon("GET", "/branding/background").header("Content-Type"), "image/webp");
  // The background is kept as a CSS url(...) value, while the logo is kept as the bare address.
  // The value is saved here for comparison at the end of the test.
  const std::string background = config->Snapshot().Portal.Background;
  EXPECT_TRUE(background.starts_with("url(/branding/background?v=")) << background;

  // Removal has to undo all three effects of the upload: the configured address, the served
  // picture and the file.
  ASSERT_EQ(Call("DELETE", "/api/admin/branding/logo").status, 200);
  EXPECT_EQ(config->Snapshot().Portal.Logo, "");
  EXPECT_EQ(Anon("GET", url).status, 404);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("data/branding/logo")));

  // The settings form cannot point the portal at another file.
  ASSERT_EQ(Call("PUT", "/api/admin/settings", R"({"portal_background":"/etc/passwd"})").status, 200);
  EXPECT_EQ(config->Snapshot().Portal.Background, background);
}

}  // namespace
}  // namespace quenlark::testing
