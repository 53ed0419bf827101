#pragma once
// The profile-file accessor: reads and writes one entry of an INI file while
// leaving every other byte of the file as it was. Values are bytes (paths on
// Linux need not be valid UTF-8).
#include "IniText.h"

#include <QString>
#include <string>
#include <string_view>

namespace platform {

class TIniFile {
public:
    static constexpr size_t MaxValueLength = ini::MaxValueLength;

    explicit TIniFile(QString fileName) : fileName_(std::move(fileName)) {}

    const QString& FileName() const { return fileName_; }

    // The value of the first matching key in the first matching section
    // (names compared without regard to ASCII case), or def when the file,
    // section or key is missing; a value in double quotes is read without
    // them. Never creates the file.
    std::string ReadString(std::string_view section, std::string_view key, const std::string& def) const;

    // Sets the key, creating file, section and key as needed. The file is
    // replaced atomically; on failure it raises "Impossible d'écrire dans %s"
    // and the old file is intact. A value holding a line break or NUL is
    // refused; one with blanks at either end, or in double quotes, is written
    // in double quotes, so that it reads back as it was.
    void WriteString(std::string_view section, std::string_view key, const std::string& value);

private:
    QString fileName_;
};

} // namespace platform
