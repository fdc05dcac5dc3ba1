; N16K timing text: placeholder until the model's timing is written
