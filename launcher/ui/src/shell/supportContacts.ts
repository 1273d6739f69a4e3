// The maker's support contacts: settings of this build, not data of the shop.
export const supportContacts = {
  telegramNumber: '+970 599 000 000',
  whatsappNumber: '+970 599 000 000',
  whatsappChatUrl: 'https://wa.me/970599000000',
} as const;
