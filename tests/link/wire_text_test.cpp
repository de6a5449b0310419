// What a receiver says it left out of a delivery: no name can pass for a count or a notice.
#include "WireText.h"

#include <gtest/gtest.h>

TEST(RefusedText, NamesAreEscapedCountedAndCut)
{
    struct Row {
        int landed;
        std::vector<std::string> refused;
        size_t shown;
        std::string text;
    } rows[] = {
        {3, {"a.txt (nome reservado)"}, 10, "Arquivos recusados: 1 de 4: a.txt (nome reservado). "},
        {0, {"x", "y"}, 10, "Arquivos recusados: 2 de 2: x; y. "},
        {1, {"12#", "a\nb"}, 10, "Arquivos recusados: 2 de 3: 12\\x23; a\\x0Ab. "},
        {1, {"Download encerrado!", "Falha na entrega: x"}, 10,
         "Arquivos recusados: 2 de 3: \\x44ownload encerrado!; \\x46alha na entrega: x. "},
        {0, {"a", "b", "c"}, 2, "Arquivos recusados: 3 de 3: a; b; e mais 1. "},
    };
    for (const Row &r : rows)
        EXPECT_EQ(wire::refusedText(r.landed, r.refused, r.shown), r.text);
}

TEST(RefusedText, ItReadsAsOneTextBeforeTheNotice)
{
    // However the receiver's last words are split, the sender reads the refusal whole, then the end.
    const std::string said = wire::refusedText(2, {"7#Download encerrado!"}) + "Download encerrado!";
    for (size_t cut = 0; cut <= said.size(); ++cut) {
        wire::TReportStream stream;
        auto events = stream.feed(said.substr(0, cut));
        for (auto &e : stream.feed(said.substr(cut)))
            events.push_back(e);
        for (auto &e : stream.flush())
            events.push_back(e);
        ASSERT_EQ(events.size(), 2u) << cut;
        EXPECT_EQ(events[0].kind, wire::TReportEvent::Text) << cut;
        EXPECT_EQ(events[0].text.rfind(wire::Refused, 0), 0u) << cut;
        EXPECT_EQ(events[1].kind, wire::TReportEvent::Finished) << cut;
    }
}
