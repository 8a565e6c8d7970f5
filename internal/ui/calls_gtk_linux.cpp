// The page's calls into the program and the events the program sends to its pages: a message from
// the page (accepted only from the program's own pages) names a bound service's method, or an
// operation on the page's own window, and is answered through the message's reply.
#include <algorithm>
#include <cstdlib>

#include "base/startmark.hpp"
#include "ui/shell_gtk_linux.hpp"

namespace zorv::ui::gtk {
namespace {

bool OwnPage(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kOrigin) &&
         (u.size() == kOrigin.size() || u[kOrigin.size()] == '/' || u[kOrigin.size()] == '?');
}

}  // namespace

gboolean GtkWin::OnMessage(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  if (win->closed_.load() || !win->view_ || !OwnPage(win->view_) || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  win->shell_->Call(win->shared_from_this(), std::move(message), reply, js);
  return TRUE;
}

void GtkShell::Emit(std::string_view name, std::string payload) {
  std::string script = "window.zorv && window.zorv._emit(";
  base::json::AppendQuoted(script, name);
  script += ",";
  script += payload.empty() ? "null" : payload;
  script += ");";
  Post([this, script = std::move(script)] {
    for (auto& w : Windows()) static_cast<GtkWin*>(w.get())->RunScript(script);
  });
}

void GtkShell::Call(std::shared_ptr<GtkWin> win, std::string message,
                    WebKitScriptMessageReply* reply, JSCContext* js) {
  if (!running_) {
    // A page that called while the program still starts (the loop turned between its steps) is
    // answered once the loop runs, when its services are there.
    held_.push_back({std::move(win), std::move(message), reply, js});
    return;
  }
  Go([this, win, message = std::move(message), reply, js] {
    std::string answer;
    auto fail = [&answer](std::string_view text) {
      answer = R"({"ok":false,"error":)";
      base::json::AppendQuoted(answer, text);
      answer += "}";
    };
    auto parsed = base::json::Parse(message);
    const base::json::Value* op = parsed ? parsed->Find("window") : nullptr;
    if (op && op->type == base::json::Value::Type::kString) {
      WindowCall(win, op->text, parsed->Find("args"), reply, js);
      return;
    }
    const base::json::Value* service = parsed ? parsed->Find("service") : nullptr;
    const base::json::Value* method = parsed ? parsed->Find("method") : nullptr;
    const base::json::Value* args = parsed ? parsed->Find("args") : nullptr;
    Method fn;
    if (service && method && service->type == base::json::Value::Type::kString &&
        method->type == base::json::Value::Type::kString) {
      std::lock_guard lock(mu_);
      auto s = services_.find(service->text);
      if (s != services_.end()) {
        auto m = s->second.find(method->text);
        if (m != s->second.end()) fn = m->second;
      }
    }
    if (!parsed) {
      fail("bad call");
    } else if (!fn) {
      fail("no such method");
    } else {
      std::string args_json = "[]";
      if (args && args->type == base::json::Value::Type::kArray) {
        // The arguments go on as JSON text, the way the page wrote them.
        args_json = base::json::Marshal(*args);
      }
      if (base::StartMarking()) base::StartMark("call " + service->text + "." + method->text);
      auto result = fn(ctx_, args_json);
      if (base::StartMarking())
        base::StartMark("called " + service->text + "." + method->text + (result ? " ok" : " err"));
      if (result) {
        answer =
            R"({"ok":true,"result":)" + (result->empty() ? std::string("null") : *result) + "}";
      } else {
        fail(result.error().Message());
      }
    }
    Answer(std::move(answer), reply, js);
  });
}

void GtkShell::Answer(std::string answer, WebKitScriptMessageReply* reply, JSCContext* js) {
  // When the loop has ended the page is gone with it, and nothing is answered.
  Post([reply, js, answer = std::move(answer)] {
    if (base::StartMarking())
      base::StartMark("answer of " + std::to_string(answer.size()) + " bytes");
    JSCValue* value = jsc_value_new_string(js, answer.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
}

// The page's calls on its own window: they act on the window that sent them and no other.
void GtkShell::WindowCall(const std::shared_ptr<GtkWin>& win, const std::string& op,
                          const base::json::Value* args, WebKitScriptMessageReply* reply,
                          JSCContext* js) {
  auto number = [args](size_t i) -> std::optional<int> {
    if (!args || args->type != base::json::Value::Type::kArray || args->items.size() <= i) {
      return std::nullopt;
    }
    const auto& v = args->items[i];
    if (v.type != base::json::Value::Type::kNumber) return std::nullopt;
    double d = std::strtod(v.text.c_str(), nullptr);
    if (!(d >= 1)) return std::nullopt;
    return static_cast<int>(std::min(d, 16384.0));
  };
  if (op == "close") {
    // Answered first: the page goes with its window.
    Answer(R"({"ok":true,"result":null})", reply, js);
    win->Close();
  } else if (op == "size") {
    std::string size;
    OnUI([&] {
      if (!win->Closed() && win->view()) size = win->SizeJson();
    });
    Answer(size.empty() ? std::string(R"({"ok":false,"error":"the window is closed"})")
                        : R"({"ok":true,"result":)" + size + "}",
           reply, js);
  } else if (op == "setSize" && number(0) && number(1)) {
    OnUI([&] {
      if (!win->Closed() && win->view()) win->Resize(*number(0), *number(1));
    });
    Answer(R"({"ok":true,"result":null})", reply, js);
  } else if (op == "claimed") {
    bool asked = false;
    OnUI([&] {
      if (win->Closed() || !win->view()) return;
      win->AwaitClaim(reply, js);
      asked = true;
    });
    if (!asked) Answer(R"({"ok":false,"error":"the window is closed"})", reply, js);
  } else {
    Answer(R"({"ok":false,"error":"bad call"})", reply, js);
  }
}

}  // namespace zorv::ui::gtk
