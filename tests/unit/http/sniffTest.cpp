#include "http/sniff.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace quorvia {
namespace {

using namespace std::string_literals;

std::string_view sniff(const std::string& s) { return detectContentType({s.data(), s.size()}); }

// An MP4 file-type box of `size` bytes (the declared size) whose brands follow "ftyp".
std::string mp4Box(std::uint32_t size, const std::string& brands) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((size >> shift) & 0xFF));
  s += "ftyp" + brands;
  return s;
}

TEST(Sniff, EveryTableRow) {
  struct Row {
    std::string data;
    std::string_view type;
  } rows[] = {
      {"<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {"  \t\r\n\f<html><body>", "text/html; charset=utf-8"},
      {"<HeAd>", "text/html; charset=utf-8"},
      {"<script src=x>", "text/html; charset=utf-8"},
      {"<iframe>", "text/html; charset=utf-8"},
      {"<h1>x", "text/html; charset=utf-8"},
      {"<div>", "text/html; charset=utf-8"},
      {"<font>", "text/html; charset=utf-8"},
      {"<table>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<style>", "text/html; charset=utf-8"},
      {"<title>", "text/html; charset=utf-8"},
      {"<b>", "text/html; charset=utf-8"},
      {"<body>", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {" <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"BM\x01\x02", "image/bmp"},
      {"GIF87a...", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"FORM\x01\x02\x03\x04" "AIFFCOMM", "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x01\x02\x03\x04" "AVI LIST", "video/avi"},
      {"RIFF\x01\x02\x03\x04WAVEfmt ", "audio/wave"},
      {mp4Box(24, "isom\x00\x00\x02\x00mp41avc1"s), "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO\x00\x01"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"\x1B[0m colours", "text/plain; charset=utf-8"},  // 1B is not a binary byte
      {"caf\xC3\xA9\x0C", "text/plain; charset=utf-8"},
      {"text\x01", "application/octet-stream"},
      {"\x00\x01\x02"s, "application/octet-stream"},
  };
  for (const auto& r : rows) EXPECT_EQ(sniff(r.data), r.type) << testing::PrintToString(r.data);
}

TEST(Sniff, EdgeCases) {
  struct Row {
    std::string what, data;
    std::string_view type;
  } rows[] = {
      // the byte after an HTML start must be there and be a blank or ">"
      {"html tag cut short", "<html", "text/plain; charset=utf-8"},
      {"html tag continues", "<htmlx>", "text/plain; charset=utf-8"},
      {"<br/> is not <br>", "<br/>", "text/plain; charset=utf-8"},
      {"<?XML is exact case", "<?XML ", "text/plain; charset=utf-8"},
      {"pdf only at the start", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"utf-16 mark needs 4 bytes", "\xFE\xFF\x00"s, "application/octet-stream"},
      {"webp pattern longer than data", "RIFFabcdWEBPV", "text/plain; charset=utf-8"},
      {"eot needs 36 bytes", std::string(34, '\x01') + "L", "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"white space only", " \r\n\t", "text/plain; charset=utf-8"},
      // MP4: size within data, multiple of 4, "mp4" at a brand slot other than offset 12
      {"mp4 major brand", mp4Box(16, "mp42\x00\x00\x00\x00"s), "video/mp4"},
      {"mp4 at offset 12 ignored", mp4Box(16, "isommp4x"), "application/octet-stream"},
      {"mp4 size beyond data", mp4Box(32, "mp42\x00\x00\x00\x00"s), "application/octet-stream"},
      {"mp4 size not multiple of 4", mp4Box(18, "mp42\x00\x00\x00\x00\x00\x00"s),
       "application/octet-stream"},
      {"mp4 brand beyond box", mp4Box(16, "isom\x00\x00\x00\x00mp41"s), "application/octet-stream"},
      {"mp4 fewer than 12 bytes", mp4Box(8, ""), "application/octet-stream"},
      // only the first 512 bytes count
      {"binary byte after 512", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
      {"binary byte within 512", std::string(511, 'a') + "\x01", "application/octet-stream"},
      {"html after 512 bytes of ws", std::string(512, ' ') + "<html>", "text/plain; charset=utf-8"},
  };
  for (const auto& r : rows) EXPECT_EQ(sniff(r.data), r.type) << r.what;
}

}  // namespace
}  // namespace quorvia
