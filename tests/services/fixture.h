#pragma once
#include <gtest/gtest.h>

#include <QDir>
#include <QString>

#include "support.h"

// A working folder whose name holds a blank, made current, with Bin/ArgEcho -> the child program.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_ / "work dir";
    testsupport::fs::create_directories(work_ / "Bin");
    testsupport::fs::copy_file(SERVICE_CHILD, work_ / "Bin" / "ArgEcho");
    previous_ = testsupport::fs::current_path();
    testsupport::fs::current_path(work_);
  }
  void TearDown() override { testsupport::fs::current_path(previous_); }
  static QString q(const testsupport::fs::path& p) { return QString::fromStdString(p.string()); }

  testsupport::TempDir dir_;
  testsupport::fs::path work_, previous_;
};
