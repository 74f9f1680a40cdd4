#pragma once
// Helpers shared by the JSON tests: texts in and out, caught failures, and a check of
// written text against Python's json module.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "korva/core/ko_encoding.h"
#include "korva/core/ko_exception.h"
#include "korva/core/ko_string.h"
#include "korva/korva.h"
#include "korva/net/ko_json_exception.h"
#include "korva/net/ko_json_factory.h"
#include "korva/net/ko_json_value.h"

namespace jsontest {

// Counts the assertions that fail while an AssertCounter lives.
inline int assertsFailed = 0;
inline void CountingAssert(bool condition) {
    if (!condition) assertsFailed++;
}
struct AssertCounter {
    AssertCounter() {
        assertsFailed = 0;
        KorvaSetFunctionAssert(&CountingAssert);
    }
    ~AssertCounter() { KorvaSetFunctionAssert(nullptr); }
};

inline std::u16string Units(KoString* s) {
    return s ? std::u16string(s->GetPointer(), static_cast<std::size_t>(s->GetLength()))
             : std::u16string();
}

inline std::string Utf8(const std::u16string& units) {
    KoInt64 bytes = static_cast<KoInt64>(units.size() * 2);
    KoInt64 n = KoEncoding::Convert(KoEncodingType::UTF16LE, units.data(), bytes,
                                    KoEncodingType::UTF8, nullptr, 0);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        KoEncoding::Convert(KoEncodingType::UTF16LE, units.data(), bytes, KoEncodingType::UTF8,
                            out.data(), n);
    return out;
}

inline std::string Utf8(KoString* s) { return Utf8(Units(s)); }

// The JSON text of a value, the string given back.
inline std::u16string Serialized(KoJsonValue* v) {
    KoString* s = KoJsonFactory::SerializeObject(v);
    std::u16string text = Units(s);
    KoJsonFactory::Recycle(&s);
    return text;
}

// A failure caught as it arrives: its kind and code; the exception is given back.
struct Failure {
    bool thrown = false;
    KoInt64 type = 0;
    KoInt64 code = 0;
    std::u16string message;
};

template <class F>
Failure Caught(F&& f) {
    Failure r;
    try {
        f();
    } catch (KoException* e) {
        r.thrown = true;
        r.type = e->GetType();
        r.code = e->GetCode();
        r.message = Units(e->GetMsg());
        KoExceptionFactory::Recycle(&e);
    }
    return r;
}

// Reads text; the tree is written back and given back. Null gives "<none>".
inline std::u16string Reread(const std::u16string& text) {
    KoString s(text.c_str(), static_cast<KoInt64>(text.size() * 2));
    KoJsonValue* v = KoJsonFactory::DeserializeObject(&s);
    if (!v) return u"<none>";
    std::u16string out = Serialized(v);
    KoJsonFactory::Recycle(&v);
    return out;
}

// The idle count of one pool as GetStatus shows it. The status object takes numbers
// from the pools it counts, so a first call settles them and the second one is read.
inline KoInt64 Idle(const KoWChar* pool) {
    KoInt64 count = 0;
    for (int i = 0; i < 2; i++) {
        KoJsonObject* status = KoJsonFactory::GetStatus();
        count = static_cast<KoInt64>(std::stod(Utf8(status->GetAttr(pool)->Val())));
        KoJsonFactory::Recycle(&status);
    }
    return count;
}

inline std::filesystem::path TempDir() {
    const char* env = std::getenv("KORVA_TEST_TMP");
    std::filesystem::path dir = env ? env : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(dir);
    return dir;
}

inline bool HasPython() {
    static const bool present = std::system("python3 -c 'import json' > /dev/null 2>&1") == 0;
    return present;
}

// Each pair is (text the library wrote, the same value as hand-written standard JSON,
// or empty for "valid only"). Python's strict reader must read every text, and read it
// to the expected value. Returns false with a report when it does not.
inline bool PythonAgrees(const std::vector<std::pair<std::u16string, std::string>>& cases,
                         std::string& report, const std::string& tag) {
    std::filesystem::path dir = TempDir();
    std::filesystem::path data = dir / ("json_" + tag + ".txt");
    std::filesystem::path out = dir / ("json_" + tag + ".out");
    std::filesystem::path script = dir / ("json_" + tag + ".py");
    {
        // One case per pair of lines; the library escapes every line break it writes.
        std::ofstream f(data, std::ios::binary);
        for (const auto& c : cases) f << Utf8(c.first) << '\n' << c.second << '\n';
    }
    {
        std::ofstream f(script);
        f << "import json, sys\n"
             "def strict(name):\n"
             "    raise ValueError('not JSON: ' + name)\n"
             "lines = open(sys.argv[1], encoding='utf-8', newline='\\n').read().split('\\n')\n"
             "bad = 0\n"
             "for i in range(0, len(lines) - 1, 2):\n"
             "    try:\n"
             "        got = json.loads(lines[i], parse_constant=strict)\n"
             "        if lines[i + 1] and got != json.loads(lines[i + 1]):\n"
             "            print('differs:', lines[i], 'expected', lines[i + 1]); bad += 1\n"
             "    except Exception as e:\n"
             "        print('refused:', repr(lines[i])[:200], e); bad += 1\n"
             "sys.exit(1 if bad else 0)\n";
    }
    std::string command =
        "python3 '" + script.string() + "' '" + data.string() + "' > '" + out.string() + "' 2>&1";
    int rc = std::system(command.c_str());
    std::ifstream r(out);
    report.assign(std::istreambuf_iterator<char>(r), std::istreambuf_iterator<char>());
    return rc == 0;
}

}  // namespace jsontest
