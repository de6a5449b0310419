/*
 * Each test starts with the scripted module loaded and its control block put back to known
 * answers. A test chooses answers and reads the call log through ctl, and sends further
 * notifications through play. The module is never closed here, so the control block lives on from
 * test to test. TearDown waits for the module's player threads to finish.
 */
#pragma once
// Loads the scripted dial-up module (the same object the component's loader picks) and resets it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Events.h"
#include "RasLoader.h"
#include "ScriptedRas.h"

class ScriptedRasTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string folder = std::string(DIALUP_MODULES) + "/scripted";
        dialup::setRasModuleFolder(folder);
        void *module = ::dlopen((folder + "/librasapi32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << ::dlerror();
        ctl = reinterpret_cast<ScriptedRasFn>(::dlsym(module, "ScriptedRas"))();
        play = reinterpret_cast<ScriptedRasPlayFn>(::dlsym(module, "ScriptedRasPlay"));
        ASSERT_NE(play, nullptr);
        std::lock_guard<std::mutex> g(ctl->lock);
        ctl->entries.clear();
        ctl->log.clear();
        ctl->dialResult = 0;
        ctl->storeHandleOnFailure = true;
        ctl->statusAnswersBeforeGone = 2;
        ctl->script.clear();
        ctl->codesWithoutText.clear();
        ctl->notifier = nullptr;
        ctl->nextHandle = 0x51;
        ctl->hungUp.clear();
        ctl->notifierEntered = 0;
        ctl->notifierReturned = 0;
    }
    void TearDown() override
    {
        // No module thread may outlive its test.
        for (int i = 0; i < 5000 && ctl && ctl->playersRunning > 0; ++i)
            kalvo::waitDispatching(1);
        if (ctl) {
            EXPECT_EQ(ctl->playersRunning.load(), 0);
        }
    }

    ScriptedRasControl *ctl = nullptr;
    ScriptedRasPlayFn play = nullptr;
};
