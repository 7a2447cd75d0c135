// libkorveld.so exports the names of its table and nothing else. The symbols
// are read from the file's dynamic symbol table, and each of the library's
// own entry points is looked up the way a program binds it, by name.

#include "library/include/korveld.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

std::set<std::string> definedDynamicSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr)) {
        return names;
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), image.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    for (const auto& s : sections) {
        if (s.sh_type != SHT_DYNSYM) {
            continue;
        }
        const char* strings = image.data() + sections[s.sh_link].sh_offset;
        for (std::size_t i = 0; i < s.sh_size / sizeof(Elf64_Sym); ++i) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + s.sh_offset + i * sizeof sym, sizeof sym);
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            // Version nodes (KORVELD_2.0) are absolute symbols, not entry points.
            if (sym.st_shndx != SHN_UNDEF && sym.st_shndx != SHN_ABS && (bind == STB_GLOBAL || bind == STB_WEAK) &&
                sym.st_name != 0) {
                names.insert(strings + sym.st_name);
            }
        }
    }
    return names;
}

// The library's own entry points; the four service calls come with the
// service channel and may be absent.
const char* const kLibraryCalls[] = {
    "CHECKMARK",       "ADDHEADER",       "REMOVEHEADER",    "GETFILEKEY",         "GET_FILE_KEY_VALUE",
    "GET_FILE_SUBKEY", "CONVERT_TO_WORD", "ENCRYPT_DECRYPT", "ENCRYPTION_BY_WORD", "ENCRYPTION",
    "BF_ENCRYPTION",   "CALCULATE_CRC",   "ENC_DFILE",       "DEC_DFILE",          "WEP"};

TEST(Exports, OnlyNamesOfTheExportTable) {
    const auto symbols = definedDynamicSymbols(KORVELD_LIBRARY_PATH);
    ASSERT_FALSE(symbols.empty()) << "cannot read " << KORVELD_LIBRARY_PATH;
    std::set<std::string> table;
    for (const auto& e : KORVELD_EXPORTS) {
        table.insert(e.name);
    }
    for (const auto& name : symbols) {
        EXPECT_TRUE(table.count(name) == 1) << name << " is exported but not in the export table";
    }
    for (const char* name : kLibraryCalls) {
        EXPECT_TRUE(symbols.count(name) == 1) << name << " is missing";
    }
}

TEST(Exports, BindByName) {
    void* handle = ::dlopen(KORVELD_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    for (const char* name : kLibraryCalls) {
        EXPECT_NE(::dlsym(handle, name), nullptr) << name;
    }
    using ConvertFn = int16_t (*)(const char*);
    auto convert = reinterpret_cast<ConvertFn>(::dlsym(handle, "CONVERT_TO_WORD"));
    ASSERT_NE(convert, nullptr);
    EXPECT_EQ(convert("abc"), 0x0156);
    ::dlclose(handle);
}

TEST(Exports, TableHasOrdinalsOneToNineteen) {
    std::set<std::string> names;
    for (std::uint16_t i = 0; i < KORVELD_EXPORT_COUNT; ++i) {
        EXPECT_EQ(KORVELD_EXPORTS[i].ordinal, i + 1);
        names.insert(KORVELD_EXPORTS[i].name);
    }
    EXPECT_EQ(names.size(), std::size_t{KORVELD_EXPORT_COUNT}) << "names are unique";
}

}  // namespace
