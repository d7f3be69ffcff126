// The context of this page: who is signed in, the player it is about and where the
// services are.
var zelvoContext = {
  "L": {{JSON .L}},
  "BaseUrl": {{JSON .BaseUrl}},
  "AccTid": {{JSON .AccTid}},
  "Gid": {{JSON .Gid}},
  "Eid": {{JSON .Eid}},
  "Did": {{JSON .Did}},
  "Mid": {{JSON .Mid}},
  "Token": {{JSON .Token}},
  "ServicesMap": {{JSON .ServicesMap}}
};
