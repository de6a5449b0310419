// The loader's choice between the two modules, its failures and its shutdown release, driven by
// small test modules in folders of their own.
#include <QTemporaryDir>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "DialUp.h"
#include "Errors.h"
#include "Paths.h"

using namespace dialup;

namespace {
// Checks which of two modules the loader settles on and whether it keeps to that choice. Each test
// points the loader at a folder with a certain set of modules, makes calls through the Ras
// functions, and learns from the returned MODULE_ID or the thrown message where a call ended up.
// The first function called decides: if the first module lacks it, the fallback is tried, and a
// successful call fixes the choice for later ones. Loader state is global, so the fixture resets
// it around each test.
const std::string kModules = DIALUP_MODULES;

class RasLoaderTest : public ::testing::Test {
protected:
    // The release count keeps running for the whole process, so tests compare it with the value
    // noted here instead of with zero.
    void SetUp() override
    {
        resetRasLoaderForTests();
        releasesBefore = rasLibraryReleaseCount();
    }
    // An empty folder and program path restore the defaults, so the next test doesn't search this
    // one's folder.
    void TearDown() override
    {
        resetRasLoaderForTests();
        setRasModuleFolder("");
        kalvo::setProgramPathForTests("");
    }
    int releasesBefore = 0;
};

// The message a call failed with; empty when it did not fail.
std::string failure(const std::function<void()> &call)
{
    // Only KalvoError is turned into text; another exception passes through and fails the test.
    try {
        call();
    } catch (const KalvoError &e) {
        return e.what();
    }
    return {};
}

// Serves as the function that some modules lack. Where it exists the test module reports no
// entries and returns 0; where it doesn't, the loader throws before returning.
ras::DWORD enumEntries()
{
    ras::RASENTRYNAMEA names[2];
    std::memset(names, 0, sizeof names);
    names[0].dwSize = ras::RASENTRYNAMEA_SIZE;
    ras::DWORD bytes = sizeof names, count = 7;
    return RasEnumEntries(nullptr, nullptr, names, &bytes, &count);
}

// The test modules ignore the code and answer with their own MODULE_ID, so 623 has no bearing on
// the result.
std::string errorStringModule()
{
    char buffer[101] = {};
    EXPECT_EQ(RasGetErrorString(623, buffer, 100), 0u);
    return buffer;
}

// Test modules that have this function answer ERROR_INVALID_HANDLE to whatever handle they get, so
// that result proves the call got through.
ras::DWORD connectStatus()
{
    ras::RASCONNSTATUSA status{};
    status.dwSize = ras::RASCONNSTATUSA_SIZE;
    return RasGetConnectStatus(1, &status);
}
} // namespace

TEST_F(RasLoaderTest, WithoutTheFirstModuleNothingIsChosenEvenWhenTheFallbackIsThere)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Only the fallback is put in the folder, and it does have the function asked for, so the
    // failure can only come from the missing first module.
    std::filesystem::copy_file(kModules + "/with_rnaph/librnaph.so", dir.path().toStdString() + "/librnaph.so");
    setRasModuleFolder(dir.path().toStdString());

    EXPECT_EQ(failure([] { enumEntries(); }), "Error opening rasapi.dll");
    EXPECT_EQ(rasLoaderState().RasLibrary, nullptr);
    EXPECT_FALSE(rasLoaderState().RasLoaded);
    // The next call starts from the beginning again.
    EXPECT_EQ(failure([] { RasHangUp(0); }), "Error opening rasapi.dll");
    EXPECT_FALSE(rasLoaderState().RasLoaded);
}

TEST_F(RasLoaderTest, FirstModuleWithoutTheFunctionAndNoFallback)
{
    setRasModuleFolder(kModules + "/partial");
    // The first module opens but lacks this function, so the loader goes on to the fallback and
    // fails there: the message names rnaph.dll, not rasapi.dll.
    EXPECT_EQ(failure([] { enumEntries(); }), "Error opening rnaph.dll");
    EXPECT_EQ(rasLoaderState().RasLibrary, nullptr);
    EXPECT_FALSE(rasLoaderState().RasLoaded);
    EXPECT_FALSE(rasLoaderState().RasFromRnaph);

    // Unchosen: a function the first module has now chooses it.
    EXPECT_EQ(RasHangUp(0), ras::ERROR_INVALID_HANDLE);
    EXPECT_TRUE(rasLoaderState().RasLoaded);
    EXPECT_FALSE(rasLoaderState().RasFromRnaph);
    // The failed search left nothing behind, and the first module now answers.
    EXPECT_EQ(errorStringModule(), "partial-rasapi32");
}

TEST_F(RasLoaderTest, MissingFirstFunctionSwitchesToTheFallbackForEveryLaterFunction)
{
    setRasModuleFolder(kModules + "/with_rnaph");
    // The first module lacks this function and the fallback has it, so this one call moves all
    // later ones to the fallback.
    EXPECT_EQ(enumEntries(), 0u);
    EXPECT_TRUE(rasLoaderState().RasLoaded);
    EXPECT_TRUE(rasLoaderState().RasFromRnaph);
    EXPECT_NE(rasLoaderState().RasLibrary, nullptr);

    // The first module has this one too, but the fallback answers.
    EXPECT_EQ(errorStringModule(), "rnaph");
    // Only the first module has this one: it is not taken from there.
    EXPECT_EQ(failure([] { connectStatus(); }), "Function RasGetConnectStatusA not found!");
    EXPECT_TRUE(rasLoaderState().RasFromRnaph);
    EXPECT_EQ(errorStringModule(), "rnaph");

    // The first call releases the chosen fallback and the second finds nothing left, so the count
    // goes up by exactly one.
    finalizeRasLoader();
    EXPECT_EQ(rasLibraryReleaseCount(), releasesBefore + 1);
    finalizeRasLoader();
    EXPECT_EQ(rasLibraryReleaseCount(), releasesBefore + 1);
}

TEST_F(RasLoaderTest, OnceTheFirstModuleIsChosenTheFallbackIsNeverTried)
{
    setRasModuleFolder(kModules + "/with_rnaph");
    // The same folder as in the test before, but a function the first module has is called first,
    // which turns the choice round.
    EXPECT_EQ(RasHangUp(0), ras::ERROR_INVALID_HANDLE);
    EXPECT_TRUE(rasLoaderState().RasLoaded);
    EXPECT_FALSE(rasLoaderState().RasFromRnaph);

    // The fallback in this folder has the function, yet the choice is already made, so the call
    // fails instead of switching.
    EXPECT_EQ(failure([] { enumEntries(); }), "Function RasEnumEntriesA not found!");
    EXPECT_TRUE(rasLoaderState().RasLoaded);
    EXPECT_FALSE(rasLoaderState().RasFromRnaph);
    // The next call of another function still works, from the first module.
    EXPECT_EQ(errorStringModule(), "partial-rasapi32");
    EXPECT_EQ(connectStatus(), ras::ERROR_INVALID_HANDLE);

    finalizeRasLoader();
    // Only a chosen fallback adds to the count; with the first module chosen it stays as it was.
    EXPECT_EQ(rasLibraryReleaseCount(), releasesBefore);
}

TEST_F(RasLoaderTest, FallbackLackingTheFirstFunctionLeavesNothingChosen)
{
    setRasModuleFolder(kModules + "/both_partial");
    // Both modules open here, so the message names the missing function rather than a library. In
    // the "partial" folder the same call fails at opening the fallback.
    EXPECT_EQ(failure([] { enumEntries(); }), "Function RasEnumEntriesA not found!");
    EXPECT_FALSE(rasLoaderState().RasLoaded);
    EXPECT_FALSE(rasLoaderState().RasFromRnaph);

    // Starting again, the first module carries this function and is chosen.
    EXPECT_EQ(errorStringModule(), "partial-rasapi32");
    EXPECT_TRUE(rasLoaderState().RasLoaded);
    EXPECT_FALSE(rasLoaderState().RasFromRnaph);
    finalizeRasLoader();
    EXPECT_EQ(rasLibraryReleaseCount(), releasesBefore);
}

TEST_F(RasLoaderTest, ShutdownWithNothingChosenReleasesNothing)
{
    setRasModuleFolder(kModules + "/partial");
    // Makes sure the search really failed, so the shutdown below starts with nothing chosen.
    EXPECT_FALSE(failure([] { enumEntries(); }).empty());
    finalizeRasLoader();
    EXPECT_EQ(rasLibraryReleaseCount(), releasesBefore);
}

TEST_F(RasLoaderTest, ByDefaultTheProgramFolderIsSearched)
{
    setRasModuleFolder("");
    // Names a program file inside the folder; the loader has to drop the last part and search
    // kModules + "/partial".
    kalvo::setProgramPathForTests(kModules + "/partial/transmissor");
    EXPECT_EQ(errorStringModule(), "partial-rasapi32");
    EXPECT_TRUE(rasLoaderState().RasLoaded);
}

TEST_F(RasLoaderTest, ComponentOperationsPassTheLoaderErrorOn)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // An empty folder, so the very first step of loading fails.
    setRasModuleFolder(dir.path().toStdString());
    TDialUp dialUp;
    int listed = 0;
    dialUp.OnEntryGet = [&](TDialUp *, const char (&)[ras::RAS_MaxEntryName + 1]) { ++listed; };
    EXPECT_EQ(failure([&] { dialUp.GetEntries(); }), "Error opening rasapi.dll");
    // The error leaves GetEntries before any name is stored or reported.
    EXPECT_TRUE(dialUp.Entries().isEmpty());
    EXPECT_EQ(listed, 0);
    // With an error code given, the text has to be fetched through the loader, so this static call
    // fails in the same way with no component involved.
    EXPECT_EQ(failure([&] { TDialUp::StateTextPortuguese(0, 678); }), "Error opening rasapi.dll");
}
