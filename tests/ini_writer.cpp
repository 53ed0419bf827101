// Writes the sound path into a settings file over and over, alternating two
// values, until it is killed: the crash test's victim.
#include "IniFile.h"

#include <QString>
#include <cstdio>
#include <string>

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    platform::TIniFile ini(QString::fromLocal8Bit(argv[1]));
    const std::string values[2] = {std::string(1500, 'a'), std::string(900, 'b')};
    // The kills are timed from here, not from a start that a slow machine
    // (or a sanitized build) may take longer than the kill's delay over.
    std::puts("writing");
    std::fflush(stdout);
    for (unsigned long i = 0;; ++i)
        ini.WriteString("Metronome", "wav", values[i % 2]);
}
