/*
 * Builds zip packages on disk from lists of named byte strings, so the reading tests need no
 * binary fixtures. write_docx and write_odt wrap a body fragment in its XML envelope, add the
 * companion parts of the format and pass the list to write_zip, which does the libzip work. Tests
 * that want a broken or partial package call write_zip with a list of their own.
 */
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

// Small Word and OpenDocument packages made by the tests themselves.
namespace qlm::documents::test {

// One zip entry. The lists here give names with forward slashes and no leading one, and content is
// taken with its full size, so it may hold arbitrary bytes.
struct Member {
    std::string name;
    std::string content;
    // True keeps the bytes verbatim in the archive, where a test can find and change them; false
    // deflates them.
    bool stored = false;
};

// The ASSERT macros need a void function and leave just this one when they fail, so the calling
// test still runs on.
inline void write_zip(std::filesystem::path const& path, std::vector<Member> const& members)
{
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_TRUE(archive) << code;
    for (auto const& member : members) {
        // libzip neither copies nor, with the last argument 0, frees this buffer. It reads it in
        // zip_close, so members must stay alive and unchanged until then.
        auto* source = zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
        auto index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0);
        zip_set_file_compression(
            archive, static_cast<zip_uint64_t>(index), member.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

// The body goes in without escaping, so a test can pass entities, tags or markup that breaks off.
inline std::string word_xml(std::string const& body)
{
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
        + body + "</w:body></w:document>";
}

// Declares the office, text and table prefixes for the body, which again goes in unescaped.
inline std::string odf_xml(std::string const& body)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content )"
           R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
           R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
           R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"><office:body><office:text>)"
        + body + "</office:text></office:body></office:document-content>";
}

// Part names start with a slash here but not in the zip entries or in package_rels. Renaming the
// main part means changing all three places.
inline std::string content_types()
{
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/></Types>)";
}

inline std::string package_rels()
{
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)";
}

// A Word package with a styles part, a picture and a macro part around the body.
inline void write_docx(std::filesystem::path const& path, std::string const& body)
{
    // The picture is the 8-byte PNG signature plus 3000 filler bytes, stored as it is, so the
    // package mixes stored and deflated entries.
    write_zip(path,
        {{"[Content_Types].xml", content_types()}, {"_rels/.rels", package_rels()},
            {"word/document.xml", word_xml(body)},
            {"word/_rels/document.xml.rels",
                R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)"},
            {"word/styles.xml",
                R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/></w:style></w:styles>)"},
            {"word/media/image1.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07'), true},
            {"word/vbaProject.bin", std::string(2000, 'M')}});
}

inline void write_odt(std::filesystem::path const& path, std::string const& body)
{
    // OpenDocument wants mimetype as the first entry and uncompressed, so keep both its place in
    // the list and its stored flag.
    write_zip(path,
        {{"mimetype", "application/vnd.oasis.opendocument.text", true},
            {"META-INF/manifest.xml",
                R"(<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>)"},
            {"content.xml", odf_xml(body)},
            {"styles.xml", R"(<?xml version="1.0"?><office:document-styles/>)"}});
}

} // namespace qlm::documents::test
