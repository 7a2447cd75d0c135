#pragma once
// The program's messages as the key logic sees them: texts through the
// message catalogue, failures through MessageRep, and the error boxes of the
// login through whatever front end shows them.

#include "program/core/MessageCatalogue.h"
#include "program/core/MessageReporter.h"
#include "program/keys/KeyMessages.h"

#include <functional>

namespace core {

class ProgramMessages final : public keys::KeyMessages {
public:
    using ErrorSink = std::function<void(std::string_view)>;

    ProgramMessages(const MessageCatalogue& catalogue, MessageReporter& reporter)
        : m_catalogue(catalogue), m_reporter(reporter) {}

    std::string translateText(std::string_view text) const override { return m_catalogue.TranslateText(text); }
    void messageRep(std::string_view message) override { m_reporter.MessageRep(message); }
    void showError(std::string_view message) override {
        if (m_errorSink) m_errorSink(message);
        else m_reporter.MessageRep(message);
    }

    // Where the error boxes of the login go; unset, they go where
    // messageRep goes.
    void setErrorSink(ErrorSink sink) { m_errorSink = std::move(sink); }

private:
    const MessageCatalogue& m_catalogue;
    MessageReporter& m_reporter;
    ErrorSink m_errorSink;
};

}  // namespace core
