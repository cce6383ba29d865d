// Group V2 control plane records: the group descriptor, the control record
// with the MLS Commit bytes it names, and the leave request. First byte:
// the low seven bits pick the record (modulo 3); bit 7 signs it again with
// the fixture key it names (fixture key 0 owns the group). A descriptor is
// judged against fixture key 0 as the current owner; a control record is
// on the first line and its Commit bytes are the rest.

#include "fuzz/fuzz_support.hpp"
#include "fuzz/group_fixture.hpp"

namespace {

using namespace qel;
using namespace qel::groupv2;

void Descriptor(std::string_view body, bool resign) {
  GroupDescriptor d;
  if (!fuzz::DecodeStrict(body, d)) return;
  if (resign) fuzz::ResignDescriptor(d);
  if (!fuzz::Note("descriptor", ValidateGroupDescriptorAuthority(d, fuzz::FixturePublicKey(), fuzz::Now(), {}))) return;
  fuzz::NormalFixedPoint<GroupDescriptorPayload>(d, NormalizeGroupDescriptorPayload);
  QEL_FUZZ_ASSERT(GroupDescriptorHash(d).has_value(), d.groupId);
  fuzz::RoundTrip(d);
}

void Control(std::string_view record, std::string_view commit, bool resign) {
  GroupControlRecord r;
  if (!fuzz::DecodeStrict(record, r)) return;
  if (resign) fuzz::ResignControl(r);
  (void)ControlActionFromWire(r.action);
  (void)GroupRoleFromWire(r.targetRole);
  if (!fuzz::Note("control record", ValidateGroupControlRecord(fuzz::Now(), {}, r))) return;
  fuzz::NormalFixedPoint<GroupControlPayload>(r, NormalizeGroupControlPayload);
  QEL_FUZZ_ASSERT(ControlActionFromWire(r.action).has_value(), r.action);
  auto hash = GroupControlRecordHash(r);
  QEL_FUZZ_ASSERT(hash.has_value(), r.action);
  fuzz::RoundTrip(r);
  // Commit bytes go with the six membership actions and no others.
  if (fuzz::Note("commit", ValidateControlMLSCommit(commit, r))) {
    QEL_FUZZ_ASSERT(IsMembershipAction(r.action) != commit.empty(), r.action);
  }
}

void Leave(std::string_view body, bool resign) {
  GroupLeaveRequest r;
  if (!fuzz::DecodeStrict(body, r)) return;
  if (resign) fuzz::ResignLeave(r);
  if (!fuzz::Note("leave request", ValidateGroupLeaveRequest(r))) return;
  fuzz::RoundTrip(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool resign = (data[0] & 0x80) != 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  switch ((data[0] & 0x7f) % 3) {
    case 0: Descriptor(body, resign); break;
    case 1: {
      fuzz::Fields f(body);
      Control(f.at(0), f.rest(1), resign);
      break;
    }
    default: Leave(body, resign); break;
  }
  return 0;
}
