// The logo: built in, or replaced at start-up by a "logo.bmp" of at most 200 x 55 pixels
// in the working directory.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <optional>

#include "app/Unit1.h"
#include "app/startup.h"
#include "services/paths.h"
#include "window_support.h"

using namespace testsupport;

namespace {

// Creates the forms in a fresh working directory that holds `logo` as "logo.bmp" (raw bytes
// when `bytes` is given), as the program does at start-up.
class LogoStart {
 public:
  explicit LogoStart(std::optional<QSize> logo, const std::string& bytes = {}) {
    previousCwd_ = fs::current_path();
    if (logo) {
      QImage picture(*logo, QImage::Format_RGB32);
      picture.fill(QColor(0x20, 0x90, 0xC0));
      EXPECT_TRUE(picture.save(QString::fromStdString((dir_ / "logo.bmp").string()), "BMP"));
    } else if (!bytes.empty()) {
      writeFile(dir_ / "logo.bmp", bytes);
    }
    fs::current_path(dir_.path());
    brelvane::overrideProgramFolder(QString::fromStdString(dir_.path().string() + "/"));
    auto prompts = std::make_unique<ScriptedPrompts>();
    prompts_ = prompts.get();
    form_ = createApplicationForms(std::move(prompts));
  }
  ~LogoStart() {
    destroyApplicationForms();
    brelvane::overrideProgramFolder(QString());
    fs::current_path(previousCwd_);
  }
  TForm1& form() { return *form_; }
  ScriptedPrompts& prompts() { return *prompts_; }

 private:
  TempDir dir_;
  fs::path previousCwd_;
  ScriptedPrompts* prompts_ = nullptr;
  TForm1* form_ = nullptr;
};

void expectBuiltInLogo(TForm1& f) {
  EXPECT_EQ(f.Image3->pixmap().size(), QSize(193, 54));
  EXPECT_EQ(f.Image3->geometry(), QRect(7, -3, 191, 57));
  EXPECT_TRUE(f.Image3->hasScaledContents());
  EXPECT_FALSE(f.Image3->autoFillBackground()) << "the built-in logo is transparent";
  EXPECT_TRUE(f.Image2->pixmap().isNull());
}

TEST(Logo, BuiltInWithoutLogoFile) {
  LogoStart start(std::nullopt);
  expectBuiltInLogo(start.form());
  EXPECT_TRUE(start.prompts().log.isEmpty());
  // Its drawing has transparent parts, so the panel shows through.
  EXPECT_TRUE(start.form().Image3->pixmap().hasAlphaChannel());
}

TEST(Logo, SizeLimits) {
  struct Case {
    QSize size;
    bool accepted;
  };
  for (const Case& c : {Case{{200, 55}, true}, Case{{201, 55}, false}, Case{{200, 56}, false},
                        Case{{120, 40}, true}, Case{{1, 1}, true}}) {
    SCOPED_TRACE(std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()));
    LogoStart start(c.size);
    TForm1& f = start.form();
    if (!c.accepted) {
      expectBuiltInLogo(f);
      continue;
    }
    // The picture fills the panel's inside at the panel's size, opaque.
    EXPECT_EQ(f.Image3->pixmap().size(), c.size);
    EXPECT_EQ(f.Image3->geometry(), f.Panel5->contentsRect());
    EXPECT_EQ(f.Image3->geometry(), QRect(2, 2, 197, 48));
    EXPECT_TRUE(f.Image3->hasScaledContents());
    EXPECT_TRUE(f.Image3->autoFillBackground());
    EXPECT_TRUE(f.Image2->pixmap().isNull());
    EXPECT_TRUE(start.prompts().log.isEmpty());
  }
}

TEST(Logo, UnreadableLogoFileIsReportedAndTheBuiltInLogoStays) {
  LogoStart start(std::nullopt, "BM this is not a bitmap");
  ASSERT_EQ(start.prompts().log.size(), 1);
  EXPECT_TRUE(start.prompts().log[0].startsWith("Error: ")) << start.prompts().log[0].toStdString();
  EXPECT_TRUE(start.prompts().log[0].contains("logo.bmp"));
  expectBuiltInLogo(start.form());
  EXPECT_FALSE(start.form().path.isEmpty());
}

}  // namespace
