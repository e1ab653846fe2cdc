// (à venir)
namespace tavexo {}
