// The desktop station over TLS: it receives from and sends to stations of this project by their keys,
// says which station and that it was secure, and never reaches a station known by its key in plain
// text. The other station is played in this process by the secure roles themselves.
#include "LinkFixture.h"

#include "KnownStations.h"
#include "SecureReceiver.h"
#include "SecureSender.h"
#include "SecureStation.h"
#include "StationKey.h"
#include "TlsConnection.h"

#include <optional>

namespace {
constexpr std::uint32_t kPeerAddress = 0x7F000002; // 127.0.0.2

// The other station: its own key and known stations.
struct OtherStation {
    std::string folder;
    TStationKey key;
    TTlsContext tls;
    TKnownStations known;
    explicit OtherStation(const std::string &f) : folder(f), key(TStationKey::LoadOrCreate(f)), tls(key), known(f) {}
};
} // namespace

struct SecureStationTest : LinkTest {
    // Confirm() hands out a hook that outlives the test, and the tests put lambdas in it that
    // capture their own locals by reference. It is emptied here before the base class takes the
    // rest down, so no later test can call into a finished one.
    void TearDown() override
    {
        TSecureStation::Confirm() = {};
        LinkTest::TearDown();
    }
};

TEST_F(SecureStationTest, ReceivesASecureDeliveryAndSaysFromWhom)
{
    ASSERT_TRUE(window->Secure()->Listening()) << (env.errors.empty() ? std::string() : env.errors.front());
    OtherStation other(env.dir() + "outra");
    const std::string bytes = makeArchive(env.dir() + "src/", {{"secreto.txt", "só para a estação"}, {"b.bin", std::string(70000, 'b')}});
    writeFile(env.dir() + "outra.kvt", bytes);
    std::optional<TSecureResult> result;
    std::optional<TPeerIdentity> asked;
    TSecureSendView view;
    // Asked because the other station's folder is new and the window's key is not in it. Returning
    // true lets the delivery go on; the copy in asked proves that the question was put and keeps
    // the code for the check below.
    view.confirmNewStation = [&](const TPeerIdentity &p) {
        asked = p;
        return true;
    };
    view.finished = [&](const TSecureResult &r) { result = r; };
    TSecureSendOptions options{"127.0.0.1", port + 1, env.dir() + "outra.kvt", "outra", std::nullopt, {}};
    TSecureSender sender(other.tls, other.known, options, view);
    sender.Start();
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 20000));
    EXPECT_EQ(result->outcome, TSecureOutcome::Delivered) << result->text;
    ASSERT_TRUE(asked.has_value());
    // The code that two users compare has six characters.
    EXPECT_EQ(asked->code.size(), 6u) << asked->code;
    EXPECT_EQ(readFile(env.dir() + "secreto.txt"), "só para a estação");
    EXPECT_EQ(readFile(env.dir() + "b.bin"), std::string(70000, 'b'));
    EXPECT_EQ(window->StatusPanel0->text(), QStringLiteral("Seguro: de outra"));
    // The status text shows the name, while the hint carries the short fingerprint of the key the
    // sender really used, so the identity checked here does not rest on the name alone.
    EXPECT_TRUE(window->StatusPanel0->toolTip().contains(QString::fromStdString(ShortFingerprint(other.key.Fingerprint()))));
    EXPECT_TRUE(window->CPCliente->isVisible());
    EXPECT_FALSE(PhaseBusy(DeliveryPhase));
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

TEST_F(SecureStationTest, SendsOverTlsAfterTheUserComparedTheCodes)
{
    OtherStation other(env.dir() + "outra");
    std::string got;
    int unpacked = 0;
    std::optional<TSecureResult> end;
    TSecureReceiveView view;
    view.begin = [&](const TPeerIdentity &, std::uint64_t) { got.clear(); };
    view.write = [&](const char *d, size_t n) { got.append(d, n); };
    view.unpack = [&] { ++unpacked; };
    view.discard = [&] { got.clear(); };
    view.finished = [&](const TPeerIdentity &, const TSecureResult &r) { end = r; };
    // Has to be listening before the window connects, because "Conectar" is what decides between
    // the secure port and the legacy wire.
    TSecureReceivingPort receiving(other.tls, other.known, kPeerAddress, port + 1, "outra", view);
    std::optional<TPeerIdentity> compared;
    TSecureStation::Confirm() = [&](const TPeerIdentity &p) {
        compared = p;
        return true;
    };
    answerNextPrompt(QStringLiteral("127.0.0.2"));
    window->CPConectarClick();
    ASSERT_EQ(DeliveryPhase, TDeliveryPhase::Linked) << (env.errors.empty() ? std::string() : env.errors.front());
    EXPECT_FALSE(window->ClientSocket1->Active()) << "a legacy link was made beside the secure one";
    EXPECT_TRUE(window->CPEnviar->isEnabled());
    // The bytes are not a real archive. That is enough here: the view only collects them in got,
    // and its unpack only counts the call.
    const std::string archive = packed(std::string(300000, 'k'));
    window->CPEnviarClick();
    // The two sides end separately: the peer reports its result, then the window still has to
    // delete the sent archive and leave the busy phase. Waiting for all three keeps the checks
    // below from running between those steps.
    ASSERT_TRUE(waitFor([&] { return end.has_value() && !fileExists(archive) && !PhaseBusy(DeliveryPhase); }, 20000))
        << (env.errors.empty() ? std::string() : env.errors.front());
    EXPECT_EQ(end->outcome, TSecureOutcome::Delivered) << end->text;
    EXPECT_EQ(got, std::string(300000, 'k'));
    EXPECT_EQ(unpacked, 1);
    ASSERT_TRUE(compared.has_value());
    EXPECT_EQ(compared->name, "outra");
    EXPECT_EQ(window->StatusPanel0->text(), QStringLiteral("Seguro: outra"));
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
    // The codes are compared once: the key is remembered, and the next delivery asks nothing.
    compared.reset();
    // Without this the next wait would find the first delivery's result and its first condition
    // would hold at once. The buffer got needs no reset, since begin clears it.
    end.reset();
    const std::string again = packed(std::string(1000, 'z'));
    window->CPEnviarClick();
    ASSERT_TRUE(waitFor([&] { return end.has_value() && !fileExists(again) && !PhaseBusy(DeliveryPhase); }, 20000));
    EXPECT_EQ(end->outcome, TSecureOutcome::Delivered) << end->text;
    EXPECT_FALSE(compared.has_value());
}

TEST_F(SecureStationTest, CodesThatDoNotMatchSendNothing)
{
    OtherStation other(env.dir() + "outra");
    bool begun = false;
    TSecureReceiveView view;
    view.begin = [&](const TPeerIdentity &, std::uint64_t) { begun = true; };
    view.write = [](const char *, size_t) {};
    view.unpack = [] {};
    view.discard = [] {};
    TSecureReceivingPort receiving(other.tls, other.known, kPeerAddress, port + 1, "outra", view);
    TSecureStation::Confirm() = [](const TPeerIdentity &) { return false; };
    answerNextPrompt(QStringLiteral("127.0.0.2"));
    window->CPConectarClick();
    const std::string archive = packed(std::string(1000, 'n'));
    window->CPEnviarClick();
    // A refusal ends with an error and no result at the peer, so the wait looks for the message
    // and for the phase to be free again.
    ASSERT_TRUE(waitFor([&] { return !env.errors.empty() && !PhaseBusy(DeliveryPhase); }, 20000));
    EXPECT_FALSE(begun);
    EXPECT_TRUE(fileExists(archive)) << "the archive is kept for a new try";
}

TEST_F(SecureStationTest, AKnownStationIsNeverReachedInPlainTextAndAnUnknownLegacyOneIsToldSo)
{
    // A legacy station: nothing on the secure port. The link is made on the legacy wire and the
    // window says the delivery goes without encryption.
    {
        ScriptedPeer legacy(port);
        linkTo(legacy);
        // A fatal assertion inside linkTo returns only from linkTo, so the test has to stop itself
        // here.
        if (HasFatalFailure())
            return;
        EXPECT_EQ(window->StatusPanel0->text(), QStringLiteral("Sem criptografia"));
    }
    // The same address, once known by its key: its silent secure port is refused, not downgraded.
    TearDown();
    env.errors.clear();
    OtherStation other(env.dir() + "outra");
    // Written between TearDown and SetUp, so the key is already in the station's own configuration
    // folder when the second round starts.
    TKnownStations(env.dir() + "config/kalvo-transmissor").Remember(other.key.Fingerprint(), "outra", "127.0.0.2");
    SetUp();
    ScriptedPeer legacy(port);
    answerNextPrompt(QStringLiteral("127.0.0.2"));
    window->CPConectar->click();
    ASSERT_FALSE(env.errors.empty());
    EXPECT_NE(env.errors.back().find("outra"), std::string::npos) << env.errors.back();
    EXPECT_NE(env.errors.back().find("kvt forget outra"), std::string::npos) << env.errors.back();
    // Gives an announcement time to arrive; checked at once, an empty buffer would prove nothing.
    kalvo::waitDispatching(300);
    EXPECT_TRUE(legacy.received.isEmpty()) << "the station announced itself in plain text";
    EXPECT_FALSE(window->ClientSocket1->Active());
    EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Idle);
}
