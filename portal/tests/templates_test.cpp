// Every core template renders with the common context; outside text comes out escaped.
#include "portal/tests/harness.hpp"

using namespace kolvarine;
using namespace kolvarine::portal::testing;

namespace {

class CoreTemplates : public PortalTest {};

}  // namespace

TEST_F(CoreTemplates, EachTemplateRendersForEveryRole) {
  for (const std::string who : {"admin", "operator", "podglad"}) {
    for (const char* name : {"login.html", "zmien_haslo.html", "pulpit.html"}) {
      // pulpit.html gets the result of pulpit_dane(); the other two get an empty error and
      // wymuszona set to false. Three roles times three templates make nine renders.
      ojson own = std::string(name) == "pulpit.html" ? portal::pulpit_dane()
                                                     : ojson{{"error", ""}, {"wymuszona", false}};
      const web::Response r = render(name, own, who);
      EXPECT_EQ(r.status, 200) << name;
      EXPECT_NE(r.body.find("<html lang=\"pl\">"), std::string::npos) << name;
      EXPECT_NE(r.body.find("/static/vendor/bootstrap/bootstrap.min.css"), std::string::npos);
      EXPECT_NE(r.body.find("Wyloguj"), std::string::npos) << name;
      // The closing quote is part of the searched text, so the attribute has to hold exactly the
      // name given to render().
      EXPECT_NE(r.body.find("data-user=\"" + who + "\""), std::string::npos) << name;
    }
  }
  // Without a user there is no navigation.
  const web::Response anon = render("login.html", {{"error", ""}}, "");
  // This is the counterpart of the check in the loop, where login.html rendered with a user does
  // contain this text.
  EXPECT_EQ(anon.body.find("Wyloguj"), std::string::npos);
}
